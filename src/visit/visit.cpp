#include "visit/visit.h"

#include "door/state.h"

namespace kvarn {

// Not built yet: the visit ends at once.
void RunVisit() { DoorShutdown(); }
void ShowTooWeary() { DoorShutdown(); }

}  // namespace kvarn
