// The running process as the system knows it.
#pragma once

namespace platform {

// The running process's id.
long process_id();

// A write past the file size limit fails like any other instead of ending
// the process. Harmless where there is no such limit.
void prepare_file_writes();

}  // namespace platform
