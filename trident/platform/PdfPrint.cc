/*
 * Drives one PDF print as a chain of pipe replies. The constructor asks for a stream, each IO.read
 * reply feeds the sink and asks for the next chunk, and Finish closes the stream and defers `done`
 * to the loop. Every reply handler is wrapped by Step, which drops the reply once the object is
 * destroyed or finished, so no step runs after Finish.
 */
#include "PdfPrint.h"

#include <utility>

#include "Base64.h"
#include "MessageLoop.h"

namespace Kuvo {
namespace Platform {

namespace {

using nlohmann::json;

// A boolean member of a reply; false when it is missing or not a boolean.
bool Flag(const json& object, const char* key) {
  const auto member = object.find(key);
  return member != object.end() && member->is_boolean() && member->get<bool>();
}

}  // namespace

PdfPrint::PdfPrint(DevToolsPipe& pipe, std::string sessionId, json params, Sink sink, Done done)
    : pipe_(pipe),
      sessionId_(std::move(sessionId)),
      sink_(std::move(sink)),
      done_(std::move(done)),
      alive_(std::make_shared<int>(0)) {
  // Set over whatever the caller passed: the steps below read the result through IO.read, so they
  // need a stream handle rather than inline data.
  params["transferMode"] = "ReturnAsStream";
  pipe_.Send("Page.printToPDF", std::move(params), sessionId_, Step(&PdfPrint::OnPrinted));
}

PdfPrint::~PdfPrint() { CloseStream(); }

DevToolsPipe::ReplyHandler PdfPrint::Step(void (PdfPrint::*handler)(DevToolsPipe::Reply)) {
  std::weak_ptr<int> alive = alive_;
  return [this, alive, handler](DevToolsPipe::Reply reply) {
    // The weak pointer is checked before `this` is touched; `finished_` keeps a reply that comes
    // back after Finish from starting another step.
    if (!alive.expired() && !finished_) (this->*handler)(std::move(reply));
  };
}

void PdfPrint::OnPrinted(DevToolsPipe::Reply reply) {
  if (!reply.Ok()) return Finish(reply.error);
  const auto stream = reply.result.find("stream");  // end() for anything but an object
  if (stream == reply.result.end() || !stream->is_string()) return Finish("the browser gave no stream");
  stream_ = stream->get<std::string>();
  ReadChunk();
}

void PdfPrint::ReadChunk() {
  pipe_.Send("IO.read", {{"handle", stream_}, {"size", kChunkBytes}}, sessionId_, Step(&PdfPrint::OnChunk));
}

void PdfPrint::OnChunk(DevToolsPipe::Reply reply) {
  if (!reply.Ok()) return Finish(reply.error);
  const auto data = reply.result.find("data");
  if (data == reply.result.end() || !data->is_string()) return Finish("the browser's stream gave no data");
  std::string decoded;
  const bool base64 = Flag(reply.result, "base64Encoded");
  if (base64 && !Base64Decode(data->get_ref<const std::string&>(), &decoded)) {
    return Finish("the browser's stream is not Base64");
  }
  const std::string& piece = base64 ? decoded : data->get_ref<const std::string&>();
  // A chunk may carry data and end the stream at once: its data goes into the sink first, then
  // Finish reports success.
  const bool eof = Flag(reply.result, "eof");
  if (piece.empty() && !eof) return Finish("the browser's stream stalled");  // it would give nothing again
  if (!piece.empty() && !sink_(piece.data(), piece.size())) return Finish("the printed file could not be stored");
  if (eof) return Finish(std::string());
  ReadChunk();
}

void PdfPrint::Finish(const std::string& error) {
  finished_ = true;
  CloseStream();
  std::weak_ptr<int> alive = alive_;
  auto task = [this, alive, error] {
    if (alive.expired()) return;
    // The owner may destroy this object from inside `done`.
    Done done = std::move(done_);
    done(error);
  };
  // With no current loop, `done` runs at once, inside this call.
  if (MessageLoop* loop = MessageLoop::CurrentOrNull()) {
    loop->DeferUntilCallsEnd(std::move(task));
  } else {
    task();
  }
}

void PdfPrint::CloseStream() {
  if (stream_.empty()) return;
  pipe_.Send("IO.close", {{"handle", stream_}}, sessionId_, nullptr);
  // Clearing the handle makes a second close (Finish, then the destructor) do nothing.
  stream_.clear();
}

}  // namespace Platform
}  // namespace Kuvo
