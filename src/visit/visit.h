// One player's visit after the node file is read: the status line, the player's record,
// the port, the once-a-day rule, then the story or the too-weary screen. Never returns.
#pragma once

namespace kvarn {

[[noreturn]] void RunVisit();
// The screen for a player who has already played today, then FinishDay.
[[noreturn]] void ShowTooWeary();

}  // namespace kvarn
