// render_host_test: a render host without a browser, for testing the kernel
// across real processes. Its main loop polls the mediator every 50 ms, as
// the engines' poll timers do when idle, and answers each request with a fixed page:
//   .../error/<code>   an error answer with that status;
//   anything else      "12/01/2026 10:00:00", an HTML text naming the URL
//                      and the options it received, and a 3 x 2 snapshot
//                      (none when the snapshot option is off), sent after
//                      the request's `delay`.
//   .../block/<ms>     blocks the main loop that long (a page script that
//                      never yields), for the watchdog;
//   .../large/<bytes>  the page's text padded to that many bytes;
//   .../throw          throws out of the main loop when taken, so the host
//                      ends through the terminate path.
// With "--watchdog-ms N" the watchdog runs with that time-out.
// After the first request it checks every `keep` ms (that request's value)
// and ends at the first check at which the mediator is idle for `keep` ms
// (ServerMediator::IdleFor), as the engines do. When the server stops (an
// empty request, or none for 180 s) it answers what it holds and ends.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/gil/typedefs.hpp>

#include "Initializer.h"
#include "Option.h"
#include "ServerMediator.h"
#include "ServerOptionGetter.h"
#include "StringHolder.h"
#include "TestImage.h"
#include "ViewHolder.h"

namespace {

using namespace Kuvo::Browser;
typedef std::chrono::steady_clock Clock;
typedef StringHolder<std::string> Text;
typedef ViewHolder<Kuvo::Testing::TestImage, boost::gil::rgb8c_view_t> Image;
typedef ServerOptionGetter<Option::WebKitOptions> Getter;

Text MakeText(const std::string& text) { return Text(new std::string(text)); }

struct Answer {
  Clock::time_point due;
  boost::shared_ptr<ServerRequest> request;
  Getter::Record options;
};

std::string Document(const ServerRequest& request) {
  std::map<std::string, std::string> sorted(request.options.begin(), request.options.end());
  std::string text = "<html><body><p>" + request.url + "</p>";
  for (const auto& option : sorted) {
    text += "<p>" + option.first + "=" + option.second + "</p>";
  }
  text += "</body></html>";
  const std::string::size_type large = request.url.find("/large/");
  if (large != std::string::npos) {
    text.resize(std::max<std::size_t>(text.size(), std::atol(request.url.c_str() + large + 7)), ' ');
  }
  return text;
}

int WatchdogMs(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--watchdog-ms") {
      return std::atoi(argv[i + 1]);
    }
  }
  return 0;
}

void Send(ServerMediator& mediator, const Answer& answer) {
  const ServerRequest& request = *answer.request;
  const std::string::size_type block = request.url.find("/block/");
  if (block != std::string::npos) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(request.url.c_str() + block + 7)));
  }
  const std::string::size_type error = request.url.find("/error/");
  if (error != std::string::npos) {
    mediator.SendResponse(MakeText(request.resultName), MakeText(request.url),
                          MakeText(request.url.substr(error + 7)), MakeText(""), Image());
    return;
  }
  Image image;
  if (Option::Get<Option::Snapshot>(answer.options)) {
    image.image.reset(new Kuvo::Testing::TestImage(3, 2, 12));
  }
  mediator.SendResponse(MakeText(request.resultName), MakeText(request.url), MakeText("12/01/2026 10:00:00"),
                        MakeText(Document(request)), image);
}

}  // namespace

int main(int argc, char** argv) {
  Initializer::InitServerMain(argc, argv);
  boost::shared_ptr<ServerMediator> mediator = ServerMediator::Create(::getpid(), ProgramKind::WebKit);
  mediator->StartServer();
  if (const int watchdogMs = WatchdogMs(argc, argv)) {
    mediator->StartWatchdog(watchdogMs);
  }

  std::vector<Answer> answers;
  bool served = false;
  int keepMs = Option::Keep::Initial();
  Clock::time_point nextCheck;
  Clock::time_point tick = Clock::now();
  for (;;) {
    // A repeating 50 ms timer, like the engines' idle poll timers.
    tick += std::chrono::milliseconds(50);
    std::this_thread::sleep_until(tick);
    try {
      if (boost::shared_ptr<ServerRequest> request = mediator->GetRequest(0)) {
        if (request->url.find("/throw") != std::string::npos) {
          throw std::runtime_error("render_host_test: asked to throw");
        }
        Answer answer{Clock::now(), request, Getter::Record()};
        Getter::InitValue(answer.options);
        Getter::GetOption(answer.options, request->options);
        answer.due += std::chrono::milliseconds(std::max(0, Option::Get<Option::Delay>(answer.options)));
        if (!served) {
          served = true;
          keepMs = std::max(1, Option::Get<Option::Keep>(answer.options));
          nextCheck = Clock::now() + std::chrono::milliseconds(keepMs);
        }
        answers.push_back(answer);
      }
    } catch (const ServerStoppedException&) {
      // Answer what was taken, and let the response threads finish.
      for (const Answer& answer : answers) {
        Send(*mediator, answer);
      }
      for (int i = 0; i < 100 && mediator->GetServerRequestMapSize() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      break;
    }
    const Clock::time_point now = Clock::now();
    for (auto answer = answers.begin(); answer != answers.end();) {
      if (answer->due <= now) {
        Send(*mediator, *answer);
        answer = answers.erase(answer);
      } else {
        ++answer;
      }
    }
    if (served && answers.empty() && now >= nextCheck) {
      nextCheck = now + std::chrono::milliseconds(keepMs);
      if (mediator->IdleFor(keepMs)) {
        break;
      }
    }
  }
  mediator->StopServer(true, true);
  return 0;
}
