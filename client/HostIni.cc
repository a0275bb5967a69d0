/*
 * Writes the same settings into both host programs' sections; the optional keys appear only when
 * set, so otherwise each host keeps its own default.
 */
#include "HostIni.h"

#include <fstream>
#include <stdexcept>

#include "Initializer.h"

namespace Kuvo {
namespace Client {

void HostIni::Write(const std::string& path) const {
  std::ofstream out(path);
  for (const char* section : {Browser::Initializer::kWebKitSection, Browser::Initializer::kTridentSection}) {
    out << "[" << section << "]\nlogLevel=" << logLevel << "\n";
    if (!logFile.empty()) out << "logFile=" << logFile << "\n";
    if (!viewport.empty()) out << "viewport=" << viewport << "\n";
    if (!proxy.empty()) out << "proxy=" << proxy << "\n";
  }
  // A failed open or write shows up only here, through the stream's fail state.
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace Client
}  // namespace Kuvo
