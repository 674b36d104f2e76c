// SPDX-License-Identifier: BSD-2-Clause-Patent
// The GUIDs the simulated platform installs, publishes and answers to, in its own words: the
// UEFI and PI specifications' values, and the vendor's for its protocol and variable. Never the
// module's constants, so that a wrong one in the module finds nothing here, as on a real board.
#pragma once
#include "include/Base.h"

namespace sim::guids {

// PI: EFI_SMM_BASE2_PROTOCOL, EFI_SMM_ACCESS2_PROTOCOL, EFI_SMM_SX_DISPATCH2_PROTOCOL.
inline constexpr EFI_GUID SMM_BASE2 = {
    0xf4ccbfb7, 0xf6e0, 0x47fd, {0x9d, 0xd4, 0x10, 0xa8, 0xf1, 0x50, 0xc1, 0x91}};
inline constexpr EFI_GUID SMM_ACCESS2 = {
    0xc2702b74, 0x800c, 0x4131, {0x87, 0x46, 0x8f, 0xb5, 0xb8, 0x9c, 0xe4, 0xac}};
inline constexpr EFI_GUID SMM_SX_DISPATCH2 = {
    0x456d2859, 0xa84b, 0x4e47, {0xa2, 0xee, 0x32, 0x76, 0xd8, 0x86, 0x99, 0x7d}};
// The platform's: the notification installed at ExitBootServices, the SMM runtime services'
// configuration table, the SMM support-service protocol and PchSetup's vendor.
inline constexpr EFI_GUID EXIT_BOOT_SERVICES_SMM_NOTIFY = {
    0x296eb418, 0xc4c8, 0x4e05, {0xab, 0x59, 0x39, 0xe8, 0xaf, 0x56, 0xf0, 0x0a}};
inline constexpr EFI_GUID SMM_RUNTIME_TABLE = {
    0x395c33fe, 0x287f, 0x413e, {0xa0, 0x55, 0x80, 0x88, 0xc0, 0xe1, 0xd4, 0x3e}};
inline constexpr EFI_GUID SUPPORT_SERVICE = {
    0x441ffa18, 0x8714, 0x421e, {0x8c, 0x95, 0x58, 0x70, 0x80, 0x79, 0x6f, 0xee}};
inline constexpr EFI_GUID PCH_SETUP_VENDOR = {
    0x4570b7f1, 0xade8, 0x4943, {0x8d, 0xc3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}};

}  // namespace sim::guids
