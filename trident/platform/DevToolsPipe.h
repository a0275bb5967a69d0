// Kuvo::Platform::DevToolsPipe: a DevTools protocol client over the two
// pipe ends of a ChromiumProcess, on the main thread's io_context.
//
// Every message, both ways, is one JSON object followed by a NUL byte
// (framed by DevToolsReader and DevToolsWriter).
// Commands get increasing integer ids and may name a flattened session;
// replies go to the command's handler by id, events (messages without id)
// to the subscribers of their session ("" for the browser's own events).
//
// When the event pipe reaches end-of-file or fails, or a command cannot be
// written (Chromium exited or crashed), the pipe is gone: every pending
// command fails with kGoneError, then the gone handler runs once. Commands
// sent later fail as well (their handler is posted, Call returns at once).
// Messages that arrived before the end are still handed out first.
//
// Handlers never run inside Send, Subscribe or Unsubscribe; they run as
// handlers of the io_context (or inside Call, which pumps it). Messages are
// handed out in the order Chromium wrote them, with one exception: a Call
// (or CallAll) hands out only the messages of its own sessions (their
// events, and replies to commands sent to them) while it waits, and the
// others, with the windows' timers, wait for its end (so one page's
// handlers never run, and wait, inside another page's call). So each
// session's messages keep their order. A call still waiting after
// kHoldBackMs (a renderer that does not answer) lets everything through
// again, so that one stuck page does not stop the others.
// A handler may send, call, subscribe, unsubscribe and destroy this object.
//
// Not thread-safe: construct, use and destroy it on the thread that runs
// the io_context, and destroy it before the io_context.
#ifndef KUVO_PLATFORM_DEVTOOLSPIPE_H
#define KUVO_PLATFORM_DEVTOOLSPIPE_H

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "DevToolsReader.h"
#include "DevToolsWriter.h"

namespace Kuvo {
namespace Platform {

class DevToolsPipe {
 public:
  static constexpr const char* kGoneError = "browser gone";
  static constexpr const char* kTimeoutError = "timed out";
  static constexpr const char* kStoppedError = "message loop stopped";
  static constexpr int kHoldBackMs = 2000;

  // The outcome of one command: the reply's `result` when `error` is empty,
  // else the reply's error message (never empty on failure).
  struct Reply {
    nlohmann::json result;
    std::string error;
    bool Ok() const { return error.empty(); }
  };
  using ReplyHandler = std::function<void(Reply reply)>;
  using EventHandler = std::function<void(const std::string& method, const nlohmann::json& params)>;
  using GoneHandler = std::function<void()>;

  // Takes ownership of both descriptors: `commandFd` is written, `eventFd`
  // is read. Starts reading at once.
  DevToolsPipe(boost::asio::io_context& io, int commandFd, int eventFd);
  // Closes both descriptors. Handlers of pending commands are dropped
  // uncalled: no handler runs once this object is gone, so handlers may
  // refer to its owner.
  ~DevToolsPipe();

  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Sends `method` with `params` (an object, or null for none) to the
  // browser, or to `sessionId` when not empty. `handler` (may be empty) gets
  // the reply. Answers the command's id. Params that cannot be encoded
  // (strings that are not UTF-8) fail the command.
  int Send(const std::string& method, nlohmann::json params, const std::string& sessionId, ReplyHandler handler);

  // Sends and pumps the io_context on this thread until the reply arrives
  // or `timeoutMs` passes. Answers the reply's result, or nullopt with the
  // reason in `*error`: the error message, kTimeoutError, kGoneError (also
  // when a handler destroyed this object meanwhile) or kStoppedError (the
  // io_context was stopped, so nothing can arrive). A reply after the
  // time-out is dropped. May be nested in handlers that run inside a Call.
  std::optional<nlohmann::json> Call(const std::string& method, nlohmann::json params,
                                     const std::string& sessionId, int timeoutMs, std::string* error = nullptr);

  // One command of SendAll and CallAll.
  struct Command {
    std::string method;
    nlohmann::json params;
    std::string sessionId;
  };

  // Sends all `commands` at once (the browser runs them in order) and
  // pumps as Call does until every reply is in or `timeoutMs` passes: one
  // wait instead of one per command. True when all succeeded; otherwise the
  // first failure's reason goes into `*error`.
  bool CallAll(const std::vector<Command>& commands, int timeoutMs, std::string* error = nullptr);

  // Sends all `commands` at once without waiting; `handler` (may be empty)
  // runs once every reply is in, with an empty error when all succeeded,
  // else the first failure's. Answers the commands' ids.
  std::vector<int> SendAll(const std::vector<Command>& commands, ReplyHandler handler);

  // `handler` gets every event of `sessionId` until Unsubscribe with the
  // answered token. After Unsubscribe (also from inside a handler) the
  // handler is not called again.
  int Subscribe(const std::string& sessionId, EventHandler handler);
  void Unsubscribe(int token);

  // How many Calls are waiting for their replies now (nested handlers run
  // inside them).
  int CallDepth() const { return callDepth_; }

  // Runs once when the pipe is gone, after the pending commands failed.
  void SetGoneHandler(GoneHandler handler) { goneHandler_ = std::move(handler); }
  bool Gone() const { return gone_; }

 private:
  struct Subscriber {
    std::string sessionId;
    std::shared_ptr<EventHandler> handler;
  };

  // Pumps the io_context until `done()` holds, `timeoutMs` passes, the
  // io_context stops or a handler destroys this object. Answers an empty
  // text when done, else the reason (kTimeoutError, kStoppedError,
  // kGoneError); after kGoneError nothing of this object may be touched.
  // Only messages of `sessions` are handed out meanwhile.
  const char* Pump(const std::function<bool()>& done, int timeoutMs, const std::set<std::string>& sessions);
  // Whether `message` may be handed out now (see the header comment).
  bool Deliverable(const nlohmann::json& message) const;
  // Pumps until command `id` has put its reply into `outcome`.
  Reply Await(int id, const std::shared_ptr<std::optional<Reply>>& outcome, int timeoutMs);
  // Hands out what is deliverable, once the running handler has returned.
  void PostDrain();
  void StartRead();
  void OnRead(const boost::system::error_code& error, std::size_t bytes);
  // Hands out inbox_ from its front; re-entered by handlers that pump.
  void Drain();
  void Dispatch(nlohmann::json& message);
  void DispatchEvent(const std::string& sessionId, const std::string& method, const nlohmann::json& params);

  void Flush();
  void WaitWritable();
  // Marks the pipe gone and posts the failures and the gone handler; runs
  // no handler itself, so it may be called from anywhere.
  void BecomeGone();
  void PostFailure(ReplyHandler handler, const std::string& error);

  boost::asio::io_context& io_;
  boost::asio::posix::stream_descriptor commands_;
  boost::asio::posix::stream_descriptor events_;
  // Expires with this object; handlers still queued in the io_context
  // check it before they touch any member.
  std::shared_ptr<int> alive_;

  int nextId_ = 1;
  struct Pending {
    ReplyHandler handler;
    std::string sessionId;
  };
  std::map<int, Pending> pending_;
  // The sessions of each Call under way, innermost last; `all` once the
  // call has waited kHoldBackMs.
  struct Waiting {
    std::set<std::string> sessions;
    bool all;
  };
  std::vector<Waiting> waiting_;
  int nextToken_ = 1;
  int callDepth_ = 0;
  std::map<int, Subscriber> subscribers_;
  GoneHandler goneHandler_;
  bool gone_ = false;

  // Outgoing messages; `writing_` while a wait for writability is queued.
  DevToolsWriter writer_;
  bool writing_ = false;

  // Incoming messages: read into `reader_`, handed out from `inbox_`.
  DevToolsReader reader_;
  std::deque<nlohmann::json> inbox_;
};

}  // namespace Platform
}  // namespace Kuvo

#endif
