# Writes a C++ source that holds page scripts as string constants.
#   cmake -DOUTPUT=<file.cc> -DSCRIPTS="<Name>=<path>;..." -P EmbedScripts.cmake
# Each <Name> becomes `const char* const Kuvo::Platform::<Name>` with the
# script's text. The output is rewritten only when it changes.
set(text "// Generated from trident/platform/scripts by EmbedScripts.cmake.\n#include \"PageScripts.h\"\n\nnamespace Kuvo {\nnamespace Platform {\n")
foreach(pair IN LISTS SCRIPTS)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" script)
  string(FIND "${script}" ")KUVO_SCRIPT\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw string's closing delimiter")
  endif()
  string(APPEND text "\nconst char* const ${name} = R\"KUVO_SCRIPT(${script})KUVO_SCRIPT\";\n")
endforeach()
string(APPEND text "\n}  // namespace Platform\n}  // namespace Kuvo\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
