// Kuvo::Platform::PdfPrint: one page printed as PDF without holding the
// main thread: Page.printToPDF with the stream transfer mode, then IO.read
// of the stream chunk by chunk into a sink, then IO.close, each step sent
// from the reply of the one before. Other pages' events, replies and timers
// go on meanwhile, and the browser prints several pages at once.
//
// `done` runs once, as a task of the message loop outside every
// synchronous call (never inside the constructor or a Call of another
// page), with an empty text when the whole document went into the sink,
// else why not: the browser's message, the pipe's error, or a word on the
// stream. Destroying the object first drops `done` uncalled and closes a
// stream already opened, so a frame may give up on its print at any time.
// The print has no time-out of its own: its owner bounds it.
//
// Not thread-safe: the main thread only. The pipe must outlive this object.
#ifndef KUVO_PLATFORM_PDFPRINT_H
#define KUVO_PLATFORM_PDFPRINT_H

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "DevToolsPipe.h"

namespace Kuvo {
namespace Platform {

class PdfPrint {
 public:
  // Receives the document's bytes, a chunk at a time; false stops the print.
  typedef std::function<bool(const char* data, std::size_t size)> Sink;
  typedef std::function<void(const std::string& error)> Done;

  // Starts printing the page of `sessionId` with Page.printToPDF's `params`
  // (sizes in inches; the transfer mode is set here).
  PdfPrint(DevToolsPipe& pipe, std::string sessionId, nlohmann::json params, Sink sink, Done done);
  ~PdfPrint();

  PdfPrint(const PdfPrint&) = delete;
  PdfPrint& operator=(const PdfPrint&) = delete;

 private:
  static constexpr int kChunkBytes = 1 << 20;

  // A reply handler that does nothing once this object is gone.
  DevToolsPipe::ReplyHandler Step(void (PdfPrint::*handler)(DevToolsPipe::Reply));
  void OnPrinted(DevToolsPipe::Reply reply);
  void ReadChunk();
  void OnChunk(DevToolsPipe::Reply reply);
  // Closes the stream, if any, and hands `error` to `done` from the loop.
  void Finish(const std::string& error);
  void CloseStream();

  DevToolsPipe& pipe_;
  const std::string sessionId_;
  Sink sink_;
  Done done_;
  std::string stream_;
  bool finished_ = false;
  // Expires with this object; the pipe's handlers and the loop's task
  // check it before touching any member.
  std::shared_ptr<int> alive_;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
