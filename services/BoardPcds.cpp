// SPDX-License-Identifier: BSD-2-Clause-Patent
// The board's values at their defaults, where EDK2's build patches them: defined in the lowest
// layer that reads them (the PM-timer stall reads its port), in the first object linked, so that
// in the image they open the code section in the list's order.
#include "include/BoardPcds.h"

extern "C" {
#define BOARDSMM_PCD_DEFINITION(Name, Type, Default, Token, What) \
  BOARDSMM_PATCHABLE_PLACE BOARDSMM_PATCHABLE Type _gPcd_BinaryPatch_##Name = Default;
BOARDSMM_PCD_LIST(BOARDSMM_PCD_DEFINITION)
#undef BOARDSMM_PCD_DEFINITION
}
