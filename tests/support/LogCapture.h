// Test support: collects every log line of the process (root logger, DEBUG
// and above) while the object lives.
#ifndef KUVO_TESTS_LOGCAPTURE_H
#define KUVO_TESTS_LOGCAPTURE_H

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

namespace Kuvo {
namespace Testing {

class LogCapture {
 public:
  // Adds the collector to the root logger and lowers the root level to DEBUG, keeping the old
  // level for the destructor. The collector holds a plain pointer back to this object.
  LogCapture() : appender_(new Collector(this)) {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    oldLevel_ = root.getLogLevel();
    root.addAppender(appender_);
    root.setLogLevel(log4cplus::DEBUG_LOG_LEVEL);
  }

  // Takes the collector off the root logger so that later log calls no longer reach this object's
  // lines, then puts the saved level back.
  ~LogCapture() {
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAppender(appender_);
    root.setLogLevel(oldLevel_);
  }

  // Lines as "LEVEL message", e.g. "DEBUG Server::Stop {".
  std::vector<std::string> Lines() const {
    // The lock is needed because append runs on whichever thread logs. Callers get a copy, so they
    // can walk it without holding the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

  // Lines that start with `prefix` (level included).
  std::vector<std::string> Matching(const std::string& prefix) const {
    std::vector<std::string> found;
    // A line shorter than `prefix` never matches. An empty prefix matches every line.
    for (const std::string& line : Lines()) {
      if (line.compare(0, prefix.size(), prefix) == 0) {
        found.push_back(line);
      }
    }
    return found;
  }

  // Only whole lines count, such as "DEBUG Server::Stop {".
  bool Has(const std::string& line) const {
    const std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  class Collector : public log4cplus::Appender {
   public:
    explicit Collector(LogCapture* owner) : owner_(owner) {}
    // log4cplus expects derived appenders to call destructorImpl in their own destructor.
    ~Collector() override { destructorImpl(); }
    void close() override {}

   protected:
    // Holds the owner's mutex while adding. The level manager names the level, so DEBUG_LOG_LEVEL
    // gives "DEBUG".
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
      std::lock_guard<std::mutex> lock(owner_->mutex_);
      owner_->lines_.push_back(log4cplus::getLogLevelManager().toString(event.getLogLevel()) + " " +
                               event.getMessage());
    }

   private:
    LogCapture* owner_;
  };

  // Mutable so that the const Lines can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  log4cplus::SharedAppenderPtr appender_;
  log4cplus::LogLevel oldLevel_;
};

}  // namespace Testing
}  // namespace Kuvo

#endif
