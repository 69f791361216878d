// The visit's global records of the host's files; each starts zero or empty.
#include "hostfiles/nodefile.h"
#include "hostfiles/player.h"

namespace kvarn {

NodeInfoRecord NodeInfo;
PlayerValuesRecord PlayerValues;
PlayerRecord PlayerBuffer;

void ResetNodeInfo() { NodeInfo = {}; }

}  // namespace kvarn
