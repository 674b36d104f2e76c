// A test scenario: a simulated platform and a freshly loaded module to run on it.
#pragma once
#include <gtest/gtest.h>

#include "../include/Guids.h"
#include "../sim/Module.h"

constexpr UINT64 PAD_REGISTER = 0xFD6E0800;
constexpr UINTN PCH_SETUP_SIZE = 2208;
constexpr UINTN OPTION_OFFSET = 2205;

class Scenario : public ::testing::Test {
 protected:
  sim::Platform Platform;
  sim::Module Module;

  EFI_STATUS Load() { return Module.Load(Platform); }

  // PchSetup of Size bytes, the option byte (when it fits) and every other byte set to Fill.
  void SetPchSetup(UINTN Size, UINT8 Option, UINT8 Fill = 0) {
    std::vector<UINT8> Data(Size, Fill);
    if (Size > OPTION_OFFSET) Data[OPTION_OFFSET] = Option;
    Platform.SetVariable(u"PchSetup", PCH_SETUP_VENDOR_GUID, 0x7, Data);
  }

  // Notifications whose callback lies in this module copy.
  size_t NotificationsIntoModule() const {
    size_t Count = 0;
    for (const auto &N : Platform.ActiveNotifications()) {
      if (Module.Contains(reinterpret_cast<const void *>(N.Function))) ++Count;
    }
    return Count;
  }

  // Sleep handlers whose function lies in this module copy.
  size_t SleepHandlersIntoModule() const {
    size_t Count = 0;
    for (const auto &H : Platform.SleepHandlers()) {
      if (Module.Contains(reinterpret_cast<const void *>(H.Function))) ++Count;
    }
    return Count;
  }
};
