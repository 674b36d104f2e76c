// SPDX-License-Identifier: BSD-2-Clause-Patent
// The image module's memory: the image loaded as an SMM core loads it, what the emulator maps
// and with which permissions, what the image was given, and the names of places in messages.
#include <unistd.h>

#include <algorithm>

#include "emulator/ImageModule.h"
#include "emulator/ImageParts.h"
#include "emulator/ServiceBridge.h"
#include "emulator/X86.h"
#include "formats/File.h"
#include "formats/PeImage.h"
#include "formats/PeLoad.h"
#include "formats/Sha256.h"

namespace emulator {

// What the emulator itself reads and writes of the image's memory: on its stack directly, so
// that none of it counts as the image's own stack use; elsewhere as the emulator maps it, where
// what is not mapped is neither read nor written.
UINT8 *ImageModule::OnStack(UINT64 Address, UINT64 Size) const {
  const UINT64 Bottom = ToAddress(Stack_);
  if (Address < Bottom || Address - Bottom > STACK_SIZE || Size > STACK_SIZE - (Address - Bottom))
    return nullptr;
  return Stack_ + (Address - Bottom);
}

bool ImageModule::ReadMemory(UINT64 Address, void *To, UINT64 Size) const {
  if (const UINT8 *From = OnStack(Address, Size)) {
    std::memcpy(To, From, Size);
    return true;
  }
  return uc_mem_read(Uc_, Address, To, Size) == UC_ERR_OK;
}

void ImageModule::WriteMemory(UINT64 Address, const void *From, UINT64 Size) {
  if (UINT8 *To = OnStack(Address, Size)) {
    std::memcpy(To, From, Size);
    return;
  }
  (void)uc_mem_write(Uc_, Address, From, Size);
}

// Whether [At, At + Size) lies in one piece of memory the platform gave the module: its image,
// its stack, the platform's tables and pools. For Writes, within the image, one section the
// image may write itself: its headers and code are read-only to a service too.
bool ImageModule::Given(UINT64 At, UINT64 Size, bool Writes) const {
  const auto In = [&](UINT64 Base, UINT64 Length) {
    return At >= Base && At - Base <= Length && Size <= Length - (At - Base);
  };
  if (In(Base_, Size_)) {
    if (!Writes) return true;
    for (const formats::PeSection &S : Sections_) {
      if ((S.Characteristics & formats::PE_SCN_WRITE) != 0 &&
          In(Base_ + S.VirtualAddress, RoundUp(S.VirtualSize, PAGE)))
        return true;
    }
    return false;
  }
  if (In(ToAddress(Stack_), STACK_SIZE)) return true;
  for (const MemoryRange &R : PlatformMemory_) {
    if (In(R.Base, R.Size)) return true;
  }
  return false;
}

// Where a fetch that went astray came from, taking it for a call: the return address on top of
// the stack.
std::string ImageModule::CalledFrom(uc_engine *Uc) const {
  UINT64 Return = 0;
  ReadMemory(Reg(Uc, UC_X86_REG_RSP), &Return, 8);
  return ", called from " + Describe(Return - 1);
}

// As an SMM core loads it: headers and sections at their RVAs, the rest zero, and the base
// relocations applied for where it landed, which is never its preferred base.
void ImageModule::LoadFile(const std::string &Path, const std::vector<FilePatch> &Patches) {
  formats::Bytes File;
  try {
    File = formats::ReadFile(Path);
  } catch (const formats::Error &E) {
    throw ImageFileError(E.what());
  }
  for (const FilePatch &P : Patches) {
    if (P.Offset > File.size() || P.Bytes.size() > File.size() - P.Offset)
      throw ImageFileError(Path + ": a patch at " + Hex(P.Offset) + " lies past the file's end");
    std::copy(P.Bytes.begin(), P.Bytes.end(), File.begin() + static_cast<long>(P.Offset));
  }
  formats::PeImage Pe;
  try {
    Pe = formats::ReadPe32Plus(File);
  } catch (const formats::Error &E) {
    throw ImageFileError(Path + ": " + E.what());
  }
  Entry_ = Pe.EntryPoint;
  PreferredBase_ = Pe.ImageBase;
  FileDigest_ = formats::Sha256Hex(File);
  // Every field that sizes memory is checked before it sizes any (formats::LoadedSize).
  try {
    Size_ = formats::LoadedSize(Pe, File);
  } catch (const formats::Error &E) {
    throw ImageFileError(Path + ": " + E.what());
  }
  for (const formats::PeSection &S : Pe.Sections) {
    if (S.Characteristics & formats::PE_SCN_EXECUTE)
      CodeEnd_ = std::max<UINT64>(CodeEnd_, S.VirtualAddress + S.VirtualSize);
  }
  Blocks_.assign(Size_, BlockInfo{});
  CallReturnHooked_.assign(Size_, false);
  Image_ = static_cast<UINT8 *>(PageAlloc(Size_));
  ImageMemory_.reset(Image_);
  Base_ = ToAddress(Image_);
  Sections_ = Pe.Sections;
  try {
    formats::LoadImage(Pe, File, Image_, Base_);
  } catch (const formats::Error &E) {
    throw ImageFileError(Path + ": " + E.what());
  }
  Code_ = static_cast<UINT8 *>(PageAlloc(Size_));
  CodeMemory_.reset(Code_);
  std::memcpy(Code_, Image_, Size_);
}

// The linker map beside the image, for the names of places; an image without one has none.
void ImageModule::ReadMap(const std::string &Path) {
  if (access(Path.c_str(), F_OK) != 0) return;
  formats::Bytes Text;
  try {
    Text = formats::ReadFile(Path);
  } catch (const formats::Error &E) {
    throw ImageFileError(E.what());
  }
  for (const formats::MapSymbol &S : formats::ReadMapSymbols({Text.begin(), Text.end()})) {
    if (S.Address >= PreferredBase_ && S.Address - PreferredBase_ < Size_)
      Symbols_[S.Name] = S.Address - PreferredBase_;
  }
}

// The image with its sections' own permissions, its stack and the device windows through the
// bus; with the platform's memory (AttachPlatform), nothing else.
void ImageModule::MapMemory() {
  Check(uc_mem_map_ptr(Uc_, Base_, PAGE, UC_PROT_READ, Image_), "cannot map the image's headers");
  for (const formats::PeSection &S : Sections_) {
    if (S.VirtualSize == 0) continue;  // a section of no size maps nothing
    const UINT64 Length = RoundUp(S.VirtualSize, PAGE);
    const uint32_t Perms = ((S.Characteristics & formats::PE_SCN_READ) ? UC_PROT_READ : 0) |
                           ((S.Characteristics & formats::PE_SCN_WRITE) ? UC_PROT_WRITE : 0) |
                           ((S.Characteristics & formats::PE_SCN_EXECUTE) ? UC_PROT_EXEC : 0);
    if (Perms == (UC_PROT_READ | UC_PROT_WRITE)) {
      MapHostDevice(Image_ + S.VirtualAddress, Length, nullptr);
      continue;
    }
    UINT8 *Host = ((Perms & UC_PROT_EXEC) ? Code_ : Image_) + S.VirtualAddress;
    Check(uc_mem_map_ptr(Uc_, Base_ + S.VirtualAddress, Length, Perms, Host),
          "cannot map a section");
  }
  Stack_ = static_cast<UINT8 *>(PageAlloc(STACK_SIZE));
  StackMemory_.reset(Stack_);
  MapHostDevice(Stack_, STACK_SIZE, &LowestStack_);
  MapDeviceWindows(*On_);
  MapServicePages();
}

bool ImageModule::OnServicePage(UINT64 Address) const {
  return ServicePages_.count(Address & ~(PAGE - 1)) != 0;
}

void *ImageModule::Address(const char *Name) const {
  auto Found = Symbols_.find(Name);
  if (Found == Symbols_.end()) {
    throw ImageFault(std::string("the image's map has no symbol ") + Name);
  }
  return reinterpret_cast<void *>(Base_ + Found->second);
}

bool ImageModule::Contains(const void *Address) const {
  const UINT64 A = ToAddress(Address);
  return A >= Base_ && A - Base_ < Size_;
}

std::string ImageModule::Describe(UINT64 Address) const {
  if (Address < Base_ || Address - Base_ >= Size_) return Place(Address);
  const UINT64 Rva = Address - Base_;
  const std::pair<const std::string, UINT64> *Best = nullptr;
  for (const auto &S : Symbols_) {  // a place in the code by its function, data by its offset
    if (S.second <= Rva && Rva < CodeEnd_ && (Best == nullptr || S.second > Best->second))
      Best = &S;
  }
  if (Best == nullptr) return "image+" + Hex(Rva);
  // A function of a file's own (MSVC-decorated, "?Name@..."), by its name alone.
  const std::string &Symbol = Best->first;
  const std::string Name = Symbol[0] == '?' ? Symbol.substr(1, Symbol.find('@') - 1) : Symbol;
  return Rva == Best->second ? Name : Name + "+" + Hex(Rva - Best->second);
}

// Host memory by what it is to the image (its stack, the platform's tables and pools, a
// service), the rest by its distance from the image's base when near it: a message shows no
// host address, and reads the same from run to run. An address of the image's own making that
// is near nothing stays as it is.
std::string ImageModule::Place(UINT64 Address) const {
  const UINT64 Bottom = ToAddress(Stack_);
  if (Address >= Bottom && Address - Bottom <= STACK_SIZE) return "stack+" + Hex(Address - Bottom);
  if (Address < Bottom && Bottom - Address <= STACK_SIZE) return "stack-" + Hex(Bottom - Address);
  for (const MemoryRange &R : PlatformMemory_) {
    if (Address >= R.Base && Address - R.Base < R.Size)
      return std::string(R.Name) + "+" + Hex(Address - R.Base);
  }
  if (const char *Service = ServiceName(reinterpret_cast<const void *>(Address))) return Service;
  constexpr UINT64 NEAR = UINT64{1} << 32;
  if (Address >= Base_ && Address - Base_ < NEAR) return "image+" + Hex(Address - Base_);
  if (Address < Base_ && Base_ - Address < NEAR) return "image-" + Hex(Base_ - Address);
  return Hex(Address);
}

}  // namespace emulator
