/*
 * Draws a random UUID through libuuid and returns its text.
 */
#include "util/random_uuid.h"

#include <uuid/uuid.h>

namespace tavrin {

std::string makeRandomUUID() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    return text;
}

}  // namespace tavrin
