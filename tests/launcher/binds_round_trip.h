// Write-read-write of the bindings files through the readers and writers the
// launcher and the session share: a text is read as keybinds.ini, as
// input.ini and as config.ini (its [KeyMap] section); each reading is
// written, the written file read back and written again, and the two writes
// must be byte-identical with equal readings. Run by the fuzz target over
// any input and by a unit test over the committed seeds.
#pragma once

#include <string>
#include <string_view>

namespace binds_round_trip {

// What did not hold, empty when everything did.
std::string check(std::string_view text);

// Whether the text gives a reader something: a keybinds.ini line of a
// player, a pad input or device line of input.ini, or a [KeyMap] entry.
bool reaches_a_reader(std::string_view text);

}  // namespace binds_round_trip
