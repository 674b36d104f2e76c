// SPDX-License-Identifier: BSD-2-Clause-Patent
// A test scenario: a simulated platform and a freshly loaded module to run on it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/Board.h"
#include "sim/Guids.h"
#include "tests/ModuleUnderTest.h"

using sim::PAD_REGISTER;
using sim::PCH_SETUP_OPTION_OFFSET;
using sim::PCH_SETUP_SIZE;

// How many of the registered callbacks have their code in the given module copy.
template <class Registrations>
size_t CallbacksInto(const Registrations &Registered, const sim::Module &Copy) {
  size_t Count = 0;
  for (const auto &R : Registered) {
    if (Copy.Contains(reinterpret_cast<const void *>(R.Function))) ++Count;
  }
  return Count;
}
inline size_t NotificationsInto(const sim::Platform &On, const sim::Module &Copy) {
  return CallbacksInto(On.ActiveNotifications(), Copy);
}
inline size_t SleepHandlersInto(const sim::Platform &On, const sim::Module &Copy) {
  return CallbacksInto(On.SleepHandlers(), Copy);
}

// How many calls of the service the trace holds.
inline size_t CallsOf(const sim::Trace &Log, sim::Service Which) {
  auto Calls = Log.Calls();
  return std::count_if(Calls.begin(), Calls.end(), [&](auto *E) { return E->Which == Which; });
}

// Whether the module copy writes the DEBUG log: the host build and the DEBUG image do.
inline bool WritesDebugLog(const sim::Module &Copy) {
  const char *Kind = std::getenv("BOARDSMM_MODULE");
  return Copy.Native() || (Kind != nullptr && std::string(Kind) == "image-debug");
}
// The DEBUG log's lines on the platform's UART, without their prefix.
inline std::vector<std::string> DebugLines(sim::Platform &On) {
  std::vector<std::string> Lines;
  for (const auto &L : On.Uart().Output.Lines()) {
    if (L.Text.rfind("BoardSmm: ", 0) == 0) Lines.push_back(L.Text.substr(10));
  }
  return Lines;
}

class Scenario : public ::testing::Test {
 protected:
  sim::Platform Platform;
  sim::Module Module = ModuleUnderTest();

  EFI_STATUS Load() { return Module.Load(Platform); }

  // PchSetup of Size bytes, the option byte (when it fits) and every other byte set to Fill.
  void SetPchSetup(UINTN Size, UINT8 Option, UINT8 Fill = 0) {
    std::vector<UINT8> Data(Size, Fill);
    if (Size > PCH_SETUP_OPTION_OFFSET) Data[PCH_SETUP_OPTION_OFFSET] = Option;
    Platform.SetVariable(u"PchSetup", sim::guids::PCH_SETUP_VENDOR, 0x7, Data);
  }

  size_t NotificationsIntoModule() const { return NotificationsInto(Platform, Module); }
  size_t SleepHandlersIntoModule() const { return SleepHandlersInto(Platform, Module); }
};
