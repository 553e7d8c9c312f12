// The server end of the control pipe: one thread accepts connections, each served on a thread
// of its own so that several accesses can wait for their scans at once.
#pragma once

namespace qor_flt {

// Starts the server the first time; later calls do nothing. It runs until the process ends.
void StartControlServerOnce();

}  // namespace qor_flt
