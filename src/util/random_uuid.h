#pragma once

#include <string>

namespace tavrin {

// A new random UUID in its canonical 36-character lower-case text form.
std::string makeRandomUUID();

}  // namespace tavrin
