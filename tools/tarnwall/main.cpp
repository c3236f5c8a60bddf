// tarnwall: prepares, opens, inspects and erases encrypted media in image files and block devices,
// with the filter driver running in-process over a simulated device whose medium is the target.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/harness.h"
#include "tools/tarnwall/commands.h"
#include "tools/tarnwall/serve_command.h"
#include "tools/tarnwall/tool_error.h"
#include "tools/tarnwall/version.h"

namespace {

using namespace tarnwall;

// Options for reaching the medium and its key, shared by most subcommands.
// withAs: the command works on an existing medium, whose device kind may be overridden.
void AddMediumOptions(CLI::App& command, MediumOptions& options, bool withKey, bool withAs = true) {
  // withAs is false only for create, which writes a new header and so has no existing kind to
  // override.
  if (withAs) {
    command.add_option("--as", options.As, "treat the target as this kind of device instead of what its header says")
        ->check(CLI::IsMember({"fixed", "removable", "floppy"}));
  }
  command.add_flag("-q,--quiet", options.Quiet, "print no notices on standard error");
  // The note commands pass withKey false and so accept none of the key options.
  if (!withKey) return;
  CLI::Option* file = command.add_option("--key-file", options.Key.KeyFile,
                                         "read the passphrase from this file (- for standard input)");
  CLI::Option* fd = command.add_option("--passphrase-fd", options.Key.PassphraseFd,
                                       "read the passphrase (one line) from this file descriptor");
  CLI::Option* hex = command.add_option("--key-hex", options.Key.KeyHex,
                                        "a raw 128- or 256-bit key in hexadecimal (other users can see it in the "
                                        "process list: prefer --key-hex-file or --key-hex-fd)");
  CLI::Option* hexFile = command.add_option("--key-hex-file", options.Key.KeyHexFile,
                                            "read a raw key in hexadecimal from this file (- for standard input)");
  CLI::Option* hexFd = command.add_option("--key-hex-fd", options.Key.KeyHexFd,
                                          "read a raw key in hexadecimal from this file descriptor");
  // Every pair of the five sources excludes each other, so at most one key source is filled in, as
  // KeyOptions requires. With none, the key is asked on the terminal.
  const std::vector<CLI::Option*> sources = {file, fd, hex, hexFile, hexFd};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // j starts after i, which gives the ten unordered pairs. CLI11 records each exclusion on both
    // options.
    for (std::size_t j = i + 1; j < sources.size(); ++j) sources[i]->excludes(sources[j]);
  }
}

void AddBatch(CLI::App& command, MediumOptions& options) {
  // Batch makes Confirm return without asking. create, erase and rekey are the commands that take
  // it.
  command.add_flag("-y,--batch", options.Batch, "ask for no confirmation (for scripts)");
}

void AddTarget(CLI::App& command, MediumOptions& options) {
  // Because TARGET is required, parsing fails with a usage error when it is missing.
  command.add_option("TARGET", options.Target, "image file or block device")->required();
}

// There is one options struct per subcommand, and each is bound by reference to CLI11 options.
// This struct must outlive app.parse, which main ensures by owning both.
struct Parsed {
  CreateOptions Create;
  InfoOptions Info;
  CheckOptions Check;
  EraseOptions Erase;
  TransferOptions Export;
  // export and import share a type but get separate instances, so one command's values never leak
  // into the other's.
  TransferOptions Import;
  BlockOptions Read;
  BlockOptions Write;
  NoteOptions NoteGet;
  NoteOptions NoteSet;
  RekeyOptions Rekey;
};

void DefineMediumCommands(CLI::App& app, Parsed& p) {
  CLI::App* create = app.add_subcommand("create", "prepare an encrypted medium (its data is lost)");
  AddTarget(*create, p.Create.Medium);
  AddMediumOptions(*create, p.Create.Medium, true, false);
  AddBatch(*create, p.Create.Medium);
  create->add_option("--layout", p.Create.Layout, "auto, disk, removable or floppy (default auto)")
      ->check(CLI::IsMember({"auto", "disk", "removable", "floppy"}));
  create->add_option("--key-bits", p.Create.KeyBits, "128 or 256 (default 256)")->check(CLI::IsMember({128u, 256u}));
  create->add_option("--size", p.Create.Size, "create a new image file of this size (e.g. 64M, 1440K)");
  // The callback runs inside app.parse, so an exception from RunCreate reaches the handlers in
  // main.
  create->callback([&p] { RunCreate(p.Create); });

  CLI::App* info = app.add_subcommand("info", "explain the medium: state, layout, key size, size and note (no key needed)");
  AddTarget(*info, p.Info.Medium);
  AddMediumOptions(*info, p.Info.Medium, true);
  info->add_flag("--unlock", p.Info.Unlock, "ask for the key and also show the key size and the usable size");
  info->add_flag("-v,--verbose", p.Info.Verbose, "also show the device's and the driver's identifiers");
  info->add_flag("--json", p.Info.Json, "print one JSON object with stable field names");
  info->callback([&p] { RunInfo(p.Info); });

  CLI::App* check = app.add_subcommand("check", "test a key against the medium without changing anything");
  AddTarget(*check, p.Check.Medium);
  AddMediumOptions(*check, p.Check.Medium, true);
  check->add_flag("--json", p.Check.Json, "print one JSON object with stable field names");
  check->callback([&p] { RunCheck(p.Check); });

  CLI::App* erase = app.add_subcommand("erase", "destroy the medium's header; with --wipe also overwrite all its data");
  AddTarget(*erase, p.Erase.Medium);
  AddMediumOptions(*erase, p.Erase.Medium, true);
  AddBatch(*erase, p.Erase.Medium);
  erase->add_flag("--wipe", p.Erase.Wipe, "overwrite the whole medium with zeros, so that no passphrase brings the data back");
  erase->add_flag("--force", p.Erase.Force, "erase without the key (for a lost passphrase; asks for confirmation)");
  erase->callback([&p] { RunErase(p.Erase); });
}

void DefineRekeyCommand(CLI::App& app, Parsed& p) {
  CLI::App* rekey = app.add_subcommand("rekey", "re-encipher the medium in place under a new passphrase or key (resumable)");
  AddTarget(*rekey, p.Rekey.Medium);
  AddMediumOptions(*rekey, p.Rekey.Medium, true);
  AddBatch(*rekey, p.Rekey.Medium);
  KeyOptions& key = p.Rekey.NewKey;
  // The new key's sources mirror AddMediumOptions under --new- names. The current key still comes
  // from the ordinary key options added above.
  CLI::Option* file = rekey->add_option("--new-key-file", key.KeyFile, "read the new passphrase from this file (- for standard input)");
  CLI::Option* fd = rekey->add_option("--new-passphrase-fd", key.PassphraseFd, "read the new passphrase (one line) from this file descriptor");
  CLI::Option* hex = rekey->add_option("--new-key-hex", key.KeyHex, "a new raw key in hexadecimal (visible in the process list)");
  CLI::Option* hexFile = rekey->add_option("--new-key-hex-file", key.KeyHexFile, "read a new raw key in hexadecimal from this file");
  CLI::Option* hexFd = rekey->add_option("--new-key-hex-fd", key.KeyHexFd, "read a new raw key in hexadecimal from this file descriptor");
  // These exclusions cover only the new sources, so one current and one new source may be given
  // together.
  const std::vector<CLI::Option*> sources = {file, fd, hex, hexFile, hexFd};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    for (std::size_t j = i + 1; j < sources.size(); ++j) sources[i]->excludes(sources[j]);
  }
  rekey->add_option("--key-bits", p.Rekey.KeyBits, "size of the new key: 128 or 256 (default 256)")->check(CLI::IsMember({128u, 256u}));
  rekey->add_option("--journal", p.Rekey.Journal, "keep the journal in this file (needed for a block device)");
  // The '!' prefix makes the flag set Progress to false when it is given.
  rekey->add_flag("!--no-progress", p.Rekey.Progress, "draw no progress bar");
  rekey->callback([&p] { RunRekey(p.Rekey); });
}

void DefineDataCommands(CLI::App& app, Parsed& p) {

  CLI::App* exportCommand = app.add_subcommand("export", "copy the medium's open (plain) view to a plain image file");
  AddTarget(*exportCommand, p.Export.Medium);
  // FILE is added after TARGET, so the positional order is TARGET FILE.
  exportCommand->add_option("FILE", p.Export.PlainFile, "plain image file to write")->required();
  AddMediumOptions(*exportCommand, p.Export.Medium, true);
  exportCommand->add_flag("!--no-progress", p.Export.Progress, "draw no progress bar");
  exportCommand->add_flag("-f,--force", p.Export.Force, "replace FILE if it exists (never an encrypted medium)");
  exportCommand->callback([&p] { RunExport(p.Export); });

  CLI::App* importCommand = app.add_subcommand("import", "copy a plain image file into the medium's open view");
  // FILE is added before TARGET here, the reverse of export, so the positionals follow the
  // direction of the copy.
  importCommand->add_option("FILE", p.Import.PlainFile, "plain image file to read")->required();
  AddTarget(*importCommand, p.Import.Medium);
  AddMediumOptions(*importCommand, p.Import.Medium, true);
  importCommand->add_flag("!--no-progress", p.Import.Progress, "draw no progress bar");
  importCommand->callback([&p] { RunImport(p.Import); });

  CLI::App* read = app.add_subcommand("read", "write blocks of the open view to standard output or a file");
  AddTarget(*read, p.Read.Medium);
  AddMediumOptions(*read, p.Read.Medium, true);
  read->add_option("--lba", p.Read.Lba, "first block (default 0)");
  read->add_option("--count", p.Read.Count, "number of blocks (default 1)");
  read->add_option("-o,--output", p.Read.File, "file to write instead of standard output");
  read->add_flag("-f,--force", p.Read.Force, "replace the output file if it exists (never an encrypted medium)");
  read->callback([&p] { RunRead(p.Read); });

  CLI::App* write = app.add_subcommand("write", "write whole blocks from standard input or a file into the open view");
  AddTarget(*write, p.Write.Medium);
  AddMediumOptions(*write, p.Write.Medium, true);
  write->add_option("--lba", p.Write.Lba, "first block (default 0)");
  write->add_option("-i,--input", p.Write.File, "file to read instead of standard input");
  write->callback([&p] { RunWrite(p.Write); });
}

void DefineNoteCommands(CLI::App& app, Parsed& p) {
  CLI::App* note = app.add_subcommand("note", "read or write the medium's note (up to 256 bytes, no key needed)");
  // note alone is not a command: get or set must follow it.
  note->require_subcommand(1);
  CLI::App* get = note->add_subcommand("get", "print the note");
  AddTarget(*get, p.NoteGet.Medium);
  AddMediumOptions(*get, p.NoteGet.Medium, false);
  get->callback([&p] { RunNoteGet(p.NoteGet); });
  CLI::App* set = note->add_subcommand("set", "store a note");
  AddTarget(*set, p.NoteSet.Medium);
  CLI::Option* text = set->add_option("TEXT", p.NoteSet.Text, "the note's text");
  CLI::Option* file = set->add_option("--file", p.NoteSet.File, "take the note from this file");
  // TEXT and --file exclude each other, but giving neither still passes parsing.
  text->excludes(file);
  AddMediumOptions(*set, p.NoteSet.Medium, false);
  set->callback([&p] { RunNoteSet(p.NoteSet); });

  // benchmark is added to app, not to note, so it is a top-level command that takes no target or
  // key.
  CLI::App* benchmark = app.add_subcommand("benchmark", "measure each AES backend and the key derivation on this machine");
  benchmark->callback([] { RunBenchmark(); });
}

// The first word that is not an option must name a subcommand.
std::optional<std::string> UnknownSubcommand(const CLI::App& app, int argc, char** argv) {
  // Only the first word without a leading '-' is tested, and later words such as TARGET are never
  // looked at.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (!word.empty() && word[0] == '-') continue;
    // An empty filter lists every top-level subcommand, so nested names such as get are not
    // accepted as the first word.
    for (const CLI::App* command : app.get_subcommands({})) {
      if (command->get_name() == word) return std::nullopt;
    }
    return word;
  }
  // With no such word at all, parsing is left to report the missing subcommand.
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tarnwall: encrypted removable media in image files and block devices"};
  // Exactly one top-level subcommand must be given.
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("tarnwall ") + TOOL_VERSION);
  // Every error the command line causes is said the way the tool's own errors are.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string("tarnwall: ") + e.what() + "\nRun 'tarnwall --help' for the subcommands and options.\n";
  });
  Parsed parsed;
  DefineMediumCommands(app, parsed);
  DefineRekeyCommand(app, parsed);
  DefineDataCommands(app, parsed);
  DefineNoteCommands(app, parsed);
  DefineServeCommand(app);
  // This runs before parse, so an unknown first word gets this message and EXIT_USAGE instead of
  // CLI11's message.
  if (const std::optional<std::string> unknown = UnknownSubcommand(app, argc, argv)) {
    std::fprintf(stderr, "tarnwall: unknown subcommand '%s'\nRun 'tarnwall --help' for the subcommands.\n",
                 unknown->c_str());
    return EXIT_USAGE;
  }
  try {
    // Subcommand callbacks run inside parse, so each command's work and its errors happen within
    // this try.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // CLI11 signals help and version requests as exceptions. app.exit prints them and returns
    // CLI11's code for them.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the message built by failure_message, and its code is replaced by the tool's
    // usage code.
    app.exit(e);
    return EXIT_USAGE;
  } catch (const ToolError& e) {
    std::fprintf(stderr, "tarnwall: %s\n", e.what());
    // ToolError carries its own exit code, for example EXIT_REFUSED when a confirmation is
    // declined.
    return e.ExitCode();
  } catch (const std::exception& e) {
    // Any other exception, such as std::bad_alloc from SecretBytes, ends with EXIT_FAILED.
    std::fprintf(stderr, "tarnwall: %s\n", e.what());
    return EXIT_FAILED;
  }
  // This check is reached only after a command finished without an exception. Anything the
  // in-process driver still holds turns that success into EXIT_FAILED.
  const std::string leaks = standin::LeakReport();
  if (!leaks.empty()) {
    std::fprintf(stderr, "tarnwall: the driver left resources behind: %s\n", leaks.c_str());
    return EXIT_FAILED;
  }
  return EXIT_OK;
}
