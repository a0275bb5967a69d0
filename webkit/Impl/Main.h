// The entry of render_host_webkit.
#ifndef KUVO_WEBKIT_MAIN_H
#define KUVO_WEBKIT_MAIN_H

// Runs the program and returns its exit code.
int Main(int argc, char** argv);

#endif
