#include "platform/process.h"

#include <windows.h>

namespace platform {

long process_id() { return static_cast<long>(::GetCurrentProcessId()); }

// Windows has no file size signal.
void prepare_file_writes() {}

}  // namespace platform
