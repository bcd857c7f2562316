// What ends the process when an exception escapes the C++ runtime linked into this library. The
// library itself throws none, but the runtime's containers throw when memory runs out. The
// runtime's own handler would name the exception's type, and bring a 37 KB demangler into the
// library for that; this one says in one line what happened, and aborts as that one does.
#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>

namespace __gnu_cxx {

// The runtime's name for it, which this definition takes over.
void __verbose_terminate_handler() {  // NOLINT(bugprone-reserved-identifier)
  static constexpr char kLine[] =
      "libquorin_oncrpc: terminate called: an exception escaped (most likely memory ran out)\n";
  const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  (void)written;  // standard error that cannot be written to has no better place to go
  std::abort();
}

}  // namespace __gnu_cxx
