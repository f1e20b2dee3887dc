// SPDX-License-Identifier: Apache-2.0
// Chief header of the platform's text output and string classes.
#pragma once

#include "platform/refbase.h"
#include "platform/strings.h"
#include "platform/text_output.h"
