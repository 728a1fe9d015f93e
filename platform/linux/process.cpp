/*
 * Gives the process id and ignores SIGXFSZ, so oversized writes fail instead.
 */
#include "platform/process.h"

#include <unistd.h>

#include <csignal>

namespace platform {

long process_id() { return static_cast<long>(::getpid()); }

void prepare_file_writes() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace platform
