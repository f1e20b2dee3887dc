// SPDX-License-Identifier: Apache-2.0
// Which service names a shell completion may offer.
#pragma once

#include "platform/strings.h"

namespace quarnel {

// Whether `name` can be offered as a completion and typed back unchanged:
// its UTF-8 form decodes to exactly the same code units, and it holds no
// character that a shell would split, expand or quote (blanks, quotes,
// $ ` \ ! # & ( ) * ; < > ? [ ] ^ { | } ~) nor an invisible or control
// character (C0 and C1 controls, Unicode spaces, every default-ignorable
// code point and every format character, U+FFFC, U+FFFD and the
// noncharacters U+FFFE and U+FFFF). Every other name is left out of the
// completion; it can still be typed in quotes.
bool isCompletableName(const String16& name);

}  // namespace quarnel
