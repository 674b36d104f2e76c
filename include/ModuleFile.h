// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the module's firmware file says of it: its own GUID, and the SMM protocols the SMM core
// must have installed before it dispatches the module. A platform that provides these under
// other drivers, or other protocols, changes the list here.
#pragma once
#include "include/Guids.h"

// The GUID of BoardSmm's firmware file, generated once for this module.
inline constexpr EFI_GUID BOARDSMM_FILE_GUID = {
    0x16384EE6, 0xC85D, 0x4690, {0xA3, 0x8F, 0xAA, 0x22, 0xE6, 0xD3, 0xA2, 0x5D}};

// The dependency expression: every one of these protocols, installed in SMM (PUSH each, AND).
inline constexpr const EFI_GUID *BOARDSMM_DEPENDENCIES[] = {
    &SUPPORT_SERVICE_PROTOCOL_GUID,
    &EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID,
};

inline constexpr char BOARDSMM_NAME[] = "BoardSmm";
// The FDF rule of BoardSmm's own ([Rule.Common.DXE_SMM_DRIVER.BOARDSMM]), which its INF line
// names with RuleOverride: a rule no other driver of a platform uses.
inline constexpr char BOARDSMM_RULE_NAME[] = "BOARDSMM";

// The EDK2 package an integrator copies into a workspace: its name and GUID, generated once.
inline constexpr char BOARDSMM_PACKAGE_NAME[] = "BoardSmmPkg";
inline constexpr EFI_GUID BOARDSMM_PACKAGE_GUID = {
    0x8C389ECE, 0x9F38, 0x48A5, {0xAB, 0xCF, 0x01, 0xA2, 0x3F, 0xFE, 0x25, 0x36}};
