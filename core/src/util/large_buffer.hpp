// Large sample buffers (a long recording resampled or decoded is hundreds of
// megabytes written once from start to end) ask for huge pages where the
// system offers them: first-touching that much fresh memory page by page
// can cost more than the work that fills it. Purely advisory: nothing
// changes when the system refuses.
#pragma once

#include <cstddef>

namespace talvio {

void advise_large_buffer(void* data, std::size_t bytes);

}  // namespace talvio
