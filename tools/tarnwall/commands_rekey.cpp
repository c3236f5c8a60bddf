// rekey: re-enciphers a medium in place from its current key to a new one. Chunk by chunk, the
// plaintext is read through the driver opened with the current key and written back through the
// driver opened with the new key over the same data area, the new header (prepared in memory)
// standing in for the medium's first blocks; the new header is written last. A journal beside the
// medium (rekey_journal.h) makes a cut at any point lose nothing: running the same command again
// finishes the work.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

#include "tools/tarnwall/command_support.h"
#include "tools/tarnwall/commands.h"
#include "tools/tarnwall/rekey_journal.h"
#include "tools/tarnwall/rekey_stores.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

constexpr std::uint64_t CHUNK_BYTES = 1024 * 1024;
constexpr std::uint32_t PER_REQUEST_BLOCKS = 2048;

std::string JournalPath(const RekeyOptions& options, const Target& target) {
  if (!options.Journal.empty()) return options.Journal;
  if (target.BlockDevice) {
    throw ToolError("a block device has no folder to keep the rekey journal in; give --journal FILE on a lasting "
                    "file system (and the same FILE again if the rekey is interrupted)",
                    EXIT_USAGE);
  }
  return RekeyJournalPathFor(target.Path);
}

// A view of the target over another store.
Target Over(const Target& target, std::shared_ptr<sim::BackingStore> store) {
  Target view = target;
  view.Store = std::move(store);
  return view;
}

// The blocks at the start of the medium that make up its header (what the new key's preparation
// writes in the clear): the header sector in the disk layout, the locked volume in the others.
std::uint64_t HeaderBlocks(MediumState state, const DriverInfo& info, std::uint32_t floppyReserved) {
  if (state == MediumState::DiskOpen) return 1;
  if (state == MediumState::FloppyOpen) return floppyReserved;
  return info.DataStartSector;
}

// Checks the current key, learns the open view, and prepares the new key's header without
// changing the medium: the preparation runs over a store that keeps its writes in memory.
RekeyPlan MakePlan(Target& target, const DeviceChoice& choice, const MediumKey& oldKey, const MediumKey& newKey,
                   unsigned keyBits) {
  auto capture = std::make_shared<CaptureStore>(target.Store);
  Target captured = Over(target, capture);
  RekeyPlan plan;
  {
    MediumSession session(captured, choice.Personality, choice.BlockSize);
    RequireEncrypted(session, target.Path);
    UnlockWithKey(session, oldKey, "current");
    const DriverInfo info = session.Info();
    const Capacity view = session.ReadCapacity();
    std::uint32_t reserved = 0;
    if (info.State == MediumState::FloppyOpen) {
      std::vector<UCHAR> boot(view.BlockSize);
      if (!NT_SUCCESS(session.Class().Read(0, 1, boot).Status)) throw ToolError("the floppy's boot sector cannot be read", EXIT_IO);
      reserved = LoadLe16(boot, 14);
    }
    const std::uint64_t headerBlocks = HeaderBlocks(info.State, info, reserved);
    if (headerBlocks == 0) throw ToolError("the medium does not say where its data area begins; not rekeyed", EXIT_NOT_MEDIUM);
    // The note lives in the header the new one replaces: it comes along (the zeros that pad it to
    // its block are not part of it).
    std::vector<std::uint8_t> note;
    const std::uint32_t noteStatus = session.ReadNote(note);
    if (noteStatus != 0 && noteStatus != static_cast<std::uint32_t>(STATUS_INVALID_DEVICE_REQUEST))
      throw ToolError("the note could not be read: " + StatusText(noteStatus));
    while (!note.empty() && note.back() == 0) note.pop_back();
    const std::uint32_t status = session.Create(newKey, keyBits);
    if (status != 0) throw ToolError("the new key's header could not be prepared: " + StatusText(status));
    if (noteStatus == 0) {
      const std::uint32_t written = session.WriteNote(note);
      if (written != 0) throw ToolError("the note could not be carried over to the new header: " + StatusText(written));
    }
    plan.TargetBytes = target.SizeBytes;
    plan.BlockSize = choice.BlockSize;
    plan.Personality = static_cast<std::uint32_t>(choice.Personality);
    plan.KeyBits = keyBits;
    plan.FirstBlock = info.State == MediumState::FloppyOpen ? reserved : 0;  // the floppy keeps its first blocks
    plan.EndBlock = view.Blocks;
    plan.ChunkBlocks = std::max<std::uint64_t>(1, CHUNK_BYTES / view.BlockSize);
    plan.NewHeader.resize(static_cast<std::size_t>(headerBlocks * choice.BlockSize));
  }
  if (!capture->Read(0, plan.NewHeader)) throw ToolError("the new header cannot be read back", EXIT_IO);
  return plan;
}

// Moves the blocks of one chunk from the current key to the new one.
void RekeyChunk(const Target& target, RekeyJournal& journal, const MediumKey& oldKey, const MediumKey& newKey,
                std::vector<UCHAR>& buffer) {
  const RekeyPlan& plan = journal.Plan();
  const auto personality = static_cast<sim::Personality>(plan.Personality);
  const std::uint64_t first = plan.FirstBlock + journal.NextChunk() * plan.ChunkBlocks;
  const auto count = static_cast<std::uint32_t>(std::min(plan.ChunkBlocks, plan.EndBlock - first));
  buffer.resize(std::size_t{count} * plan.BlockSize);
  auto journaled = std::make_shared<JournaledStore>(target.Store, journal);
  auto move = [&](MediumSession& session, bool read) {
    for (std::uint32_t done = 0; done < count;) {
      const std::uint32_t blocks = std::min(PER_REQUEST_BLOCKS, count - done);
      const std::span<UCHAR> part(buffer.data() + std::size_t{done} * plan.BlockSize, std::size_t{blocks} * plan.BlockSize);
      const auto lba = static_cast<std::uint32_t>(first + done);
      const sim::ScsiResult result = read ? session.Class().Read(lba, blocks, part) : session.Class().Write(lba, blocks, part);
      if (!NT_SUCCESS(result.Status)) {
        throw ToolError("blocks " + std::to_string(lba) + " to " + std::to_string(lba + blocks - 1) + " could not be " +
                            (read ? "read" : "written") + ": " + StatusText(static_cast<std::uint32_t>(result.Status)),
                        EXIT_IO);
      }
      done += blocks;
    }
  };
  {
    Target current = Over(target, journaled);
    MediumSession session(current, personality, plan.BlockSize);
    UnlockWithKey(session, oldKey, "current");
    move(session, true);
  }
  {
    Target renewed = Over(target, std::make_shared<HeaderOverlay>(journaled, plan.NewHeader));
    MediumSession session(renewed, personality, plan.BlockSize);
    UnlockWithKey(session, newKey, "new");
    move(session, false);
  }
  if (!target.Store->Flush()) throw ToolError("cannot flush " + target.Path, EXIT_IO);
  journal.ChunkDone();
}

// Refuses a medium that another program holds: a tarnwall command or server keeps an flock on
// the medium while it uses it. The probe is let go at once, before the target is opened.
void RefuseWhenHeld(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // opening the target says why
  int result = 0;
  do {
    result = flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  const int error = errno;
  close(fd);
  if (result != 0 && error == EWOULDBLOCK) {
    throw ToolError(path + " is in use by another program (a tarnwall command or server); a rekey needs it to itself",
                    EXIT_REFUSED);
  }
}

void ShowProgress(const RekeyJournal& journal, std::chrono::steady_clock::time_point start) {
  const RekeyPlan& plan = journal.Plan();
  const unsigned percent = static_cast<unsigned>(journal.NextChunk() * 100 / std::max<std::uint64_t>(plan.Chunks(), 1));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const unsigned filled = percent * 30 / 100;
  std::fprintf(stderr, "\rrekey [%s%s] %3u%% %6.1f s", std::string(filled, '#').c_str(),
               std::string(30 - filled, '.').c_str(), percent, seconds);
  std::fflush(stderr);
}

}  // namespace

void RunRekey(const RekeyOptions& options) {
  const MediumOptions& medium = options.Medium;
  RefuseWhenHeld(medium.Target);
  Target target = OpenTarget(medium.Target, true);
  const std::string journalPath = JournalPath(options, target);
  const bool resuming = access(journalPath.c_str(), F_OK) == 0;
  std::optional<RekeyJournal> journal;
  if (resuming) {
    journal.emplace(RekeyJournal::Open(journalPath));
    if (journal->Plan().TargetBytes != target.SizeBytes) {
      throw ToolError("the rekey journal " + journalPath + " belongs to a medium of another size", EXIT_REFUSED);
    }
    // Whatever the interrupted chunk had written is put back first, so it can be done again whole.
    journal->Undo(*target.Store);
  }
  const bool keysNeeded = !journal || journal->NextChunk() < journal->Plan().Chunks();
  std::optional<MediumKey> oldKey;
  std::optional<MediumKey> newKey;
  if (keysNeeded) {
    oldKey.emplace(ObtainKey(medium.Key, false, "Current passphrase"));
    newKey.emplace(ObtainKey(options.NewKey, !resuming, "New passphrase"));
  }
  if (!journal) {
    const unsigned keyBits = ChooseKeyBits(options.KeyBits, *newKey);
    CheckNewPassphrase(*newKey, medium);
    const DeviceChoice choice = ChooseDevice(target, medium.As);
    journal.emplace(RekeyJournal::Create(journalPath, MakePlan(target, choice, *oldKey, *newKey, keyBits)));
  } else if (!medium.Quiet) {
    std::fprintf(stderr, "tarnwall: finishing the interrupted rekey of %s (%llu of %llu chunks done)\n",
                 medium.Target.c_str(), static_cast<unsigned long long>(journal->NextChunk()),
                 static_cast<unsigned long long>(journal->Plan().Chunks()));
  }
  const bool progress = options.Progress && !medium.Quiet && isatty(STDERR_FILENO);
  const auto start = std::chrono::steady_clock::now();
  std::vector<UCHAR> buffer;
  while (journal->NextChunk() < journal->Plan().Chunks()) {
    RekeyChunk(target, *journal, *oldKey, *newKey, buffer);
    if (progress) ShowProgress(*journal, start);
  }
  if (progress) std::fputc('\n', stderr);
  // Last, the new header replaces the old one; a cut here is finished by writing it again.
  if (!journal->WriteDurably(*target.Store, 0, journal->Plan().NewHeader) || !target.Store->Flush()) {
    throw ToolError("cannot write the new header of " + medium.Target + "; run the same command again to finish", EXIT_IO);
  }
  journal->Remove();
  Result(medium, "rekeyed " + medium.Target + ": " + std::to_string(journal->Plan().KeyBits) +
                     "-bit key; the current passphrase or key no longer opens it");
}

}  // namespace tarnwall
