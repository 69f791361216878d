// The host's own screens, shared by the local game and the telnet front door: the list of
// players to pick from and the "Other Places" menu built from 3RDPARTY.DAT. Texts are ANSI
// with CR LF line ends.
#pragma once

#include <string>
#include <vector>

#include "hostfiles.h"

namespace duskhost {

std::string PlayerListScreen(const std::vector<Player>& players);
std::string OtherPlacesScreen(const Player& player, const std::vector<ModuleEntry>& modules);
// Gold, experience and charm of the player, one line.
std::string StandingLine(const Player& player);
// The node file for a visit of the player with this index.
NodeFile NodeFileFor(const Player& player, int index);

// A 1-based choice typed by the caller, or 0 when the text is not one of 1..count.
int ParseChoice(const std::string& text, int count);

}  // namespace duskhost
