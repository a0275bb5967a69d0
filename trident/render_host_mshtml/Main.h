// The entry of render_host_mshtml: WinMain runs the program on its command
// line (the arguments without the program path, quoted by the Windows rules)
// and answers the exit code: 0 after a normal end, 1 when the platform
// cannot start, CMainFrame::kBrowserGoneExitCode when the browser went away.
#ifndef KUVO_MSHTML_MAIN_H
#define KUVO_MSHTML_MAIN_H

#include <string>

int WinMain(const std::string& commandLine);

#endif
