// DevToolsPipe: commands and their replies, the routing of events to
// their sessions' subscribers, and the end of the pipe; the bytes on the
// pipe are framed by DevToolsReader and DevToolsWriter.
#include "DevToolsPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "MessageLoop.h"

namespace Kuvo {
namespace Platform {

namespace {

using nlohmann::json;

// Prefers a non-empty string "message", then an integer "code" ({"code": -32000} gives "protocol
// error -32000"), else plain "protocol error", so a failed Reply's error is never empty.
std::string ErrorText(const json& error) {
  if (error.is_object()) {
    const auto message = error.find("message");
    if (message != error.end() && message->is_string() && !message->get_ref<const std::string&>().empty()) {
      return message->get<std::string>();
    }
    const auto code = error.find("code");
    if (code != error.end() && code->is_number_integer()) {
      return "protocol error " + std::to_string(code->get<long long>());
    }
  }
  return "protocol error";
}

// Writes the reason only when the caller asked for it, and yields nullopt so callers answering
// std::optional can return it directly.
std::nullopt_t Failed(const std::string& why, std::string* error) {
  if (error != nullptr) {
    *error = why;
  }
  return std::nullopt;
}

// Empty text when the member is missing or not a string; callers read empty as the browser's own
// session, or as no method.
std::string StringMember(const json& message, const char* name) {
  const auto member = message.find(name);
  return member != message.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

DevToolsPipe::DevToolsPipe(boost::asio::io_context& io, int commandFd, int eventFd)
    : io_(io), commands_(io), events_(io), alive_(std::make_shared<int>(0)) {
  boost::system::error_code error;
  commands_.assign(commandFd, error);
  // A throwing constructor runs no destructor, so the descriptors not yet owned by a stream are
  // closed here.
  if (error) {
    ::close(commandFd);
    ::close(eventFd);
    throw std::runtime_error("DevToolsPipe: cannot use the command descriptor: " + error.message());
  }
  events_.assign(eventFd, error);
  // commands_ already owns commandFd and closes it as a member, so only eventFd is closed by hand.
  if (error) {
    ::close(eventFd);
    throw std::runtime_error("DevToolsPipe: cannot use the event descriptor: " + error.message());
  }
  // Flush writes directly and waits for writability only when the pipe is full.
  ::fcntl(commandFd, F_SETFL, ::fcntl(commandFd, F_GETFL) | O_NONBLOCK);
  // Reading starts once here; each completed read queues the next one in OnRead.
  StartRead();
}

DevToolsPipe::~DevToolsPipe() {
  // Expiring alive_ first makes every handler still queued in the io_context (reads, write waits,
  // posted failures, drains) return without touching members; pending reply handlers are dropped
  // uncalled.
  alive_.reset();
  pending_.clear();
  boost::system::error_code ignored;
  commands_.close(ignored);
  events_.close(ignored);
}

int DevToolsPipe::Send(const std::string& method, json params, const std::string& sessionId,
                       ReplyHandler handler) {
  // The id is taken even when the command fails early, so ids stay unique and increasing; early
  // failures are posted rather than run here, so no handler runs inside Send.
  const int id = nextId_++;
  if (gone_) {
    PostFailure(std::move(handler), kGoneError);
    return id;
  }
  json command = {{"id", id}, {"method", method}};
  if (!params.is_null()) {
    command["params"] = std::move(params);
  }
  if (!sessionId.empty()) {
    command["sessionId"] = sessionId;
  }
  std::string text;
  try {
    text = command.dump();
  } catch (const json::exception& e) {
    PostFailure(std::move(handler), std::string("cannot encode the command: ") + e.what());
    return id;
  }
  // Registered before writing so that the reply finds its handler; Flush is skipped while a write
  // wait is queued, since that wait flushes whatever is pushed meanwhile.
  pending_.emplace(id, Pending{std::move(handler), sessionId});
  writer_.Push(std::move(text));
  if (!writing_) {
    Flush();
  }
  return id;
}

std::optional<json> DevToolsPipe::Call(const std::string& method, json params, const std::string& sessionId,
                                       int timeoutMs, std::string* error) {
  if (gone_) {
    return Failed(kGoneError, error);
  }
  // Outside any handler a stopped io_context (often one that merely ran out
  // of work) may be restarted, and is stopped again afterwards. Inside a
  // handler, a stop was asked for on purpose and is honoured.
  const bool restarted = io_.stopped() && !io_.get_executor().running_in_this_thread();
  if (restarted) {
    io_.restart();
  }
  // Shared with the reply handler, because a failure posted for the command may run after Call has
  // returned.
  auto outcome = std::make_shared<std::optional<Reply>>();
  const int id = Send(method, std::move(params), sessionId, [outcome](Reply reply) { *outcome = std::move(reply); });
  Reply reply = Await(id, outcome, timeoutMs);
  // Stops again only an io_context this call restarted, handing back the state it found.
  if (restarted) {
    io_.stop();
  }
  if (!reply.Ok()) {
    return Failed(reply.error, error);
  }
  return std::move(reply.result);
}

const char* DevToolsPipe::Pump(const std::function<bool()>& done, int timeoutMs,
                               const std::set<std::string>& sessions) {
  // Copied before pumping because any handler run by run_one_for may destroy this object; once it
  // expires only locals are touched.
  const std::weak_ptr<int> alive = alive_;
  MessageLoop* loop = MessageLoop::CurrentOrNull();
  // The windows' timers wait for the call's end too (MessageLoop).
  std::optional<MessageLoop::SynchronousCall> call;
  // The current loop is passed only when it runs this pipe's io_context, else null.
  call.emplace(loop != nullptr && &loop->Context() == &io_ ? loop : nullptr);
  waiting_.push_back(Waiting{sessions, false});
  // This call's entry; nested Pumps push above it and pop before returning, so the index stays
  // valid, and Deliverable looks only at the innermost entry.
  const std::size_t level = waiting_.size() - 1;
  // Keeps run_one_for waiting rather than stopping the io_context for want
  // of work.
  auto work = boost::asio::make_work_guard(io_);
  const auto start = std::chrono::steady_clock::now();
  // A negative time-out counts as zero: done() is checked once, then the call times out.
  const auto deadline = start + std::chrono::milliseconds(std::max(timeoutMs, 0));
  const auto holdUntil = start + std::chrono::milliseconds(kHoldBackMs);
  ++callDepth_;
  const char* why = "";
  while (!done()) {
    // callDepth_ and waiting_ are not restored here, since they ended with the object.
    if (alive.expired()) {
      return kGoneError;  // a handler destroyed this object
    }
    const auto now = std::chrono::steady_clock::now();
    if (io_.stopped() || now >= deadline) {
      why = io_.stopped() ? kStoppedError : kTimeoutError;
      break;
    }
    if (!waiting_[level].all && now >= holdUntil) {
      // A call this slow (a renderer that does not answer) no longer holds
      // the rest of the process back.
      waiting_[level].all = true;
      // Ending the synchronous call early and posting a drain lets the messages held back for this
      // call go out while it keeps waiting.
      call.reset();
      PostDrain();
    }
    // While filtering, a wait ends no later than the hold-back moment so the switch to all comes
    // on time; with timeoutMs 10000, waits end by 2000 ms, then by 10000 ms.
    io_.run_one_for(std::min(deadline, waiting_[level].all ? deadline : holdUntil) - now);
  }
  --callDepth_;
  waiting_.pop_back();
  // What was held back for the call goes out once the handler that made it
  // has returned.
  if (!inbox_.empty()) PostDrain();
  return why;
}

DevToolsPipe::Reply DevToolsPipe::Await(int id, const std::shared_ptr<std::optional<Reply>>& outcome, int timeoutMs) {
  const auto pending = pending_.find(id);
  // The filter is the command's session; when the id is not pending (Send failed it at once), the
  // browser's own session "" is used.
  const std::set<std::string> sessions = {pending != pending_.end() ? pending->second.sessionId : std::string()};
  const char* why = Pump([&outcome] { return outcome->has_value(); }, timeoutMs, sessions);
  if (outcome->has_value()) {
    return std::move(**outcome);
  }
  // kGoneError here means the object was destroyed, so pending_ is left alone.
  if (why != kGoneError) {
    pending_.erase(id);  // a late reply is dropped
  }
  Reply failed;
  failed.error = why;
  return failed;
}

bool DevToolsPipe::CallAll(const std::vector<Command>& commands, int timeoutMs, std::string* error) {
  if (gone_) {
    Failed(kGoneError, error);
    return false;
  }
  auto outcome = std::make_shared<std::optional<Reply>>();
  // The filter is the union of all the commands' sessions, so replies to any of them are handed
  // out while waiting.
  std::set<std::string> sessions;
  for (const Command& command : commands) sessions.insert(command.sessionId);
  const std::vector<int> ids = SendAll(commands, [outcome](Reply reply) { *outcome = std::move(reply); });
  const char* why = Pump([&outcome] { return outcome->has_value(); }, timeoutMs, sessions);
  if (!outcome->has_value()) {
    if (why != kGoneError) {
      // Erasing an id already answered does nothing, so erasing them all keeps the combined
      // handler from running late.
      for (const int id : ids) pending_.erase(id);  // late replies are dropped
    }
    Failed(why, error);
    return false;
  }
  // The combined reply carries only the first error and no result, so success answers just true.
  if (!(*outcome)->Ok()) {
    Failed((*outcome)->error, error);
    return false;
  }
  return true;
}

std::vector<int> DevToolsPipe::SendAll(const std::vector<Command>& commands, ReplyHandler handler) {
  struct Outcome {
    std::size_t remaining;
    std::string firstError;
    ReplyHandler handler;
  };
  // remaining counts down once per reply, posted failures included, and the handler runs at zero;
  // with three commands where the second fails, the second's error is delivered after the third
  // reply. An empty list sends nothing and never calls the handler.
  auto outcome = std::make_shared<Outcome>(Outcome{commands.size(), std::string(), std::move(handler)});
  std::vector<int> ids;
  for (const Command& command : commands) {
    ids.push_back(Send(command.method, command.params, command.sessionId, [outcome](Reply reply) {
      if (!reply.Ok() && outcome->firstError.empty()) outcome->firstError = reply.error;
      if (--outcome->remaining != 0 || !outcome->handler) return;
      Reply all;
      all.error = outcome->firstError;
      outcome->handler(std::move(all));
    }));
  }
  return ids;
}

int DevToolsPipe::Subscribe(const std::string& sessionId, EventHandler handler) {
  const int token = nextToken_++;
  // Kept in a shared_ptr so that a snapshot in DispatchEvent keeps the handler alive even when
  // Unsubscribe erases its entry while it runs.
  subscribers_.emplace(token, Subscriber{sessionId, std::make_shared<EventHandler>(std::move(handler))});
  return token;
}

void DevToolsPipe::Unsubscribe(int token) { subscribers_.erase(token); }

void DevToolsPipe::StartRead() {
  const std::weak_ptr<int> alive = alive_;
  // The read may complete, or be aborted by close, after this object is gone, so alive is checked
  // before OnRead.
  events_.async_read_some(reader_.Space(), [this, alive](const boost::system::error_code& error, std::size_t bytes) {
    if (!alive.expired()) {
      OnRead(error, bytes);
    }
  });
}

void DevToolsPipe::OnRead(const boost::system::error_code& error, std::size_t bytes) {
  if (gone_) {
    return;
  }
  if (error) {
    // End-of-file or a failed read: Chromium has gone. What came before it
    // is handed out first.
    Drain();
    if (!gone_) {
      BecomeGone();
    }
    return;
  }
  reader_.Received(bytes, inbox_);
  // Reading goes on while the messages are handed out, so that a handler
  // that pumps the loop can get its reply.
  StartRead();
  Drain();
}

// Each round takes the first deliverable message, not the front, so held-back messages keep their
// place and go out in order once the filter lifts; the search restarts because a handler may pump
// and change inbox_.
void DevToolsPipe::Drain() {
  const std::weak_ptr<int> alive = alive_;
  for (;;) {
    const auto next =
        std::find_if(inbox_.begin(), inbox_.end(), [this](const json& message) { return Deliverable(message); });
    if (next == inbox_.end()) {
      return;
    }
    // Removed from inbox_ before Dispatch, so a handler that re-enters Drain does not hand it out
    // again.
    json message = std::move(*next);
    inbox_.erase(next);
    Dispatch(message);
    if (alive.expired()) {
      return;
    }
  }
}

void DevToolsPipe::PostDrain() {
  const std::weak_ptr<int> alive = alive_;
  // Posted rather than run now, so held-back messages go out only after the current handler has
  // returned.
  boost::asio::post(io_, [this, alive] {
    if (!alive.expired()) Drain();
  });
}

bool DevToolsPipe::Deliverable(const json& message) const {
  // With no Call waiting, or the innermost one past its hold-back, everything goes out.
  if (waiting_.empty() || waiting_.back().all) {
    return true;
  }
  std::string session;
  const auto id = message.find("id");
  if (id == message.end()) {
    // Events match by their own sessionId ("" for the browser's), replies by the session their
    // command was sent to.
    session = StringMember(message, "sessionId");
  } else if (id->is_number_integer()) {
    const auto pending = pending_.find(id->get<int>());
    if (pending == pending_.end()) return true;  // dropped on arrival
    session = pending->second.sessionId;
  } else {
    // Dispatch drops a non-integer id, so letting it through holds nothing back.
    return true;
  }
  return waiting_.back().sessions.count(session) != 0;
}

void DevToolsPipe::Dispatch(json& message) {
  const auto id = message.find("id");
  if (id != message.end()) {
    if (!id->is_number_integer()) {
      return;
    }
    const auto waiter = pending_.find(id->get<int>());
    if (waiter == pending_.end()) {
      return;  // timed out, or not ours
    }
    // Moved out and erased before the handler runs, so a nested call or a duplicate reply cannot
    // find the entry again.
    ReplyHandler handler = std::move(waiter->second.handler);
    pending_.erase(waiter);
    Reply reply;
    const auto error = message.find("error");
    if (error != message.end()) {
      reply.error = ErrorText(*error);
    } else {
      const auto result = message.find("result");
      // A reply with neither error nor result still succeeds, with an empty object as its result.
      reply.result = result != message.end() ? std::move(*result) : json::object();
    }
    if (handler) {
      handler(std::move(reply));
    }
    return;
  }
  const std::string method = StringMember(message, "method");
  if (method.empty()) {
    return;
  }
  const auto params = message.find("params");
  // Events without params get an empty object; static so the reference outlives this call.
  static const json kNoParams = json::object();
  DispatchEvent(StringMember(message, "sessionId"), method, params != message.end() ? *params : kNoParams);
}

void DevToolsPipe::DispatchEvent(const std::string& sessionId, const std::string& method, const json& params) {
  // A snapshot, because handlers may subscribe and unsubscribe; the token is
  // looked up again before each call so that a removed handler stays quiet.
  std::vector<std::pair<int, std::shared_ptr<EventHandler>>> targets;
  for (const auto& entry : subscribers_) {
    if (entry.second.sessionId == sessionId) {
      targets.emplace_back(entry.first, entry.second.handler);
    }
  }
  const std::weak_ptr<int> alive = alive_;
  for (const auto& target : targets) {
    if (subscribers_.count(target.first) == 0) {
      continue;
    }
    (*target.second)(method, params);
    if (alive.expired()) {
      return;
    }
  }
}

void DevToolsPipe::Flush() {
  switch (writer_.WriteTo(commands_.native_handle())) {
    case DevToolsWriter::Result::kDone:
      return;
    // The pipe is full: the rest stays in writer_ until the descriptor is writable.
    case DevToolsWriter::Result::kBlocked:
      WaitWritable();
      return;
    case DevToolsWriter::Result::kFailed:
      BecomeGone();  // Chromium closed its end
      return;
  }
}

void DevToolsPipe::WaitWritable() {
  // While set, Send does not flush, so only this wait writes the queued messages.
  writing_ = true;
  const std::weak_ptr<int> alive = alive_;
  commands_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                       [this, alive](const boost::system::error_code& error) {
                         if (alive.expired()) {
                           return;
                         }
                         // Cleared first so that a later Send may flush again, even when the pipe
                         // has gone meanwhile.
                         writing_ = false;
                         if (gone_) {
                           return;
                         }
                         if (error) {
                           BecomeGone();
                           return;
                         }
                         Flush();
                       });
}

void DevToolsPipe::BecomeGone() {
  if (gone_) {
    return;
  }
  // Set before the failures are posted, so any Send from their handlers fails at once.
  gone_ = true;
  writer_.Clear();
  // Swapping empties pending_ first, so replies still arriving find no handler and are dropped
  // rather than answering a command twice.
  std::map<int, Pending> pending;
  pending.swap(pending_);
  for (auto& entry : pending) {
    PostFailure(std::move(entry.second.handler), kGoneError);
  }
  const std::weak_ptr<int> alive = alive_;
  // Posted behind the failures, and checked against alive, because the owner may have destroyed
  // this object by then.
  boost::asio::post(io_, [this, alive] {
    if (!alive.expired() && goneHandler_) {
      // A copy: the handler may replace itself or destroy this object.
      GoneHandler handler = goneHandler_;
      handler();
    }
  });
}

// An empty handler posts nothing; posting keeps handlers out of Send and BecomeGone, and alive
// silences the failure once the object is gone.
void DevToolsPipe::PostFailure(ReplyHandler handler, const std::string& error) {
  if (!handler) {
    return;
  }
  const std::weak_ptr<int> alive = alive_;
  boost::asio::post(io_, [alive, handler = std::move(handler), error]() mutable {
    if (!alive.expired()) {
      Reply reply;
      reply.error = error;
      handler(std::move(reply));
    }
  });
}

}  // namespace Platform
}  // namespace Kuvo
