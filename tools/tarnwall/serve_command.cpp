/*
 * Defines the serve subcommand, which runs nbdkit in the foreground with the tarnwall plugin on
 * the target and waits for it. RunServe builds nbdkit's arguments from the options, hands a
 * passphrase read from a descriptor over through a fresh pipe, blocks the stop signals, forks the
 * server and polls for its pid file before printing how to attach. It then forwards a stop signal
 * as SIGTERM and reaps the server, failing when it exits with an error. A private directory holds
 * the pid file and the default socket and is removed with its contents at the end.
 */
#include "tools/tarnwall/serve_command.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/tarnwall/command_support.h"
#include "tools/tarnwall/commands.h"
#include "tools/tarnwall/key_source.h"
#include "tools/tarnwall/tool_error.h"

namespace tarnwall {
namespace {

struct ServeCommandOptions {
  MediumOptions Medium;
  bool ReadOnly = false;
  std::string Socket;           // a Unix socket path; empty: one in a fresh private directory
  int Port = 0;                 // a TCP port instead of a socket
  std::string Address = "localhost";  // where the TCP port listens
};

// The plugin: TARNWALL_NBDKIT_PLUGIN, else beside the tool in the build tree, else nbdkit's own
// plugin directory (an installed plugin is found by its name).
std::string FindPlugin() {
  if (const char* chosen = std::getenv("TARNWALL_NBDKIT_PLUGIN"); chosen && *chosen) return chosen;
  std::error_code error;
  // The tool's own path through the /proc link; from /b/tools/tarnwall this looks for
  // /b/nbdkit_plugin/nbdkit-tarnwall-plugin.so.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::filesystem::path built = self.parent_path().parent_path() / "nbdkit_plugin" / "nbdkit-tarnwall-plugin.so";
    if (std::filesystem::exists(built)) return built.string();
  }
  return "tarnwall";
}

constexpr std::size_t MAX_PASSPHRASE_BYTES = 4096;

// A pipe that hands nbdkit the passphrase read from the person's descriptor: nbdkit reads
// "password=-FD" from an inherited descriptor, but never from standard input, and closes it.
class PassphrasePipe {
 public:
  // Reads one line from `fd` and puts it in a new pipe whose read end nbdkit will inherit.
  explicit PassphrasePipe(int fd) {
    SecretBytes line;
    for (;;) {
      std::uint8_t byte = 0;
      // One byte per read, so nothing past the newline is taken from the descriptor.
      const ssize_t got = read(fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw ToolError("cannot read the passphrase from descriptor " + std::to_string(fd) + ": " + std::strerror(errno));
      if (got == 0 || byte == '\n') break;
      // The line is capped at MAX_PASSPHRASE_BYTES, which fits in a pipe's buffer; the write below
      // happens before the server exists to read it.
      if (line.Size() >= MAX_PASSPHRASE_BYTES) throw ToolError("the passphrase is too long");
      line.Append(byte);
    }
    // A trailing carriage return, as in a CRLF line, is dropped; a line empty after that is
    // refused.
    if (line.Size() > 0 && line.Data()[line.Size() - 1] == '\r') line.Resize(line.Size() - 1);
    if (line.Size() == 0) throw ToolError("the passphrase is empty");
    int ends[2];
    if (pipe(ends) != 0) throw ToolError("cannot make a pipe for the passphrase: " + std::string(std::strerror(errno)));
    // pipe() sets no close-on-exec, so the forked nbdkit inherits the read end under the same
    // number.
    readEnd_ = ends[0];
    const bool written = write(ends[1], line.Data(), line.Size()) == static_cast<ssize_t>(line.Size());
    // Closing the write end lets the server see end of file right after the passphrase.
    close(ends[1]);
    if (!written) throw ToolError("cannot pass the passphrase to the server");
  }
  ~PassphrasePipe() { Close(); }
  PassphrasePipe(const PassphrasePipe&) = delete;
  PassphrasePipe& operator=(const PassphrasePipe&) = delete;
  int ReadEnd() const { return readEnd_; }
  // The server has its copy once it runs.
  void Close() {
    if (readEnd_ >= 0) close(readEnd_);
    readEnd_ = -1;
  }

 private:
  int readEnd_ = -1;
};

// The key parameter for the plugin, given the way the person gave it to the tool. A passphrase
// asked on the terminal is asked by nbdkit ("password=-").
std::string KeyParameter(const KeyOptions& key, const PassphrasePipe* pipe) {
  // Precedence: key-hex, then key-file as an absolute path, then the pipe's descriptor (e.g.
  // password=-5), else nbdkit asks on the terminal.
  if (!key.KeyHex.empty()) return "key-hex=" + key.KeyHex;
  if (!key.KeyFile.empty()) return "key-file=" + std::filesystem::absolute(key.KeyFile).string();
  if (pipe) return "password=-" + std::to_string(pipe->ReadEnd());
  return "password=-";
}

// Single quotes so that the printed URI, which may hold '?' and '=', can be pasted into a shell.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

class PrivateDirectory {
 public:
  PrivateDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // mkdtemp replaces the six X's and creates the directory with mode 0700; XDG_RUNTIME_DIR is
    // used when set and not empty, else /tmp.
    std::string pattern = std::string(runtime && *runtime ? runtime : "/tmp") + "/tarnwall-serve-XXXXXX";
    if (!mkdtemp(pattern.data())) throw ToolError("cannot create a directory for the socket: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~PrivateDirectory() {
    std::error_code ignored;
    // Removes the directory with the pid file and any default socket in it; errors are ignored.
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

pid_t StartServer(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers borrow from `arguments`, which stays alive until execvp in the child.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw ToolError("cannot start nbdkit: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // The parent blocked the stop signals before forking and the mask survives exec, so the child
    // clears it so that nbdkit receives them.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execvp searches PATH and returns only on failure; the child then leaves with status 127
    // through _exit, which skips atexit handlers and stdio flushing.
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "tarnwall: cannot run nbdkit: %s (install the nbdkit package)\n", std::strerror(errno));
    _exit(127);
  }
  return pid;
}

// Waits until nbdkit has written its pid file (it listens then) or has ended. True when ready.
bool WaitUntilListening(pid_t server, const std::string& pidFile, int& status) {
  for (;;) {
    // WNOHANG reaps the server if it has already ended, storing its status, without blocking.
    if (waitpid(server, &status, WNOHANG) == server) return false;
    struct stat info{};
    // A pid file that exists but is still empty does not count; the check repeats every 20 ms.
    if (stat(pidFile.c_str(), &info) == 0 && info.st_size > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PrintAttachCommands(const ServeCommandOptions& options, const std::string& socket) {
  const std::string uri = socket.empty() ? "nbd://" + options.Address + ":" + std::to_string(options.Port)
                                         : "nbd+unix:///?socket=" + socket;
  std::printf("Serving the open view of %s%s at %s\n", options.Medium.Target.c_str(),
              options.ReadOnly ? " (read-only)" : "", uri.c_str());
  std::printf("Attach it with one of:\n");
  std::printf("  mkdir -p mnt && nbdfuse mnt/disk %s    (then: mdir -i mnt/disk ::, or mount -o loop mnt/disk /media)\n",
              Quoted(uri).c_str());
  if (socket.empty()) std::printf("  nbd-client %s %d /dev/nbd0\n", options.Address.c_str(), options.Port);
  else std::printf("  nbd-client -unix %s /dev/nbd0\n", socket.c_str());
  std::printf("  qemu-system-x86_64 -drive file=%s,format=raw ...\n", uri.c_str());
  std::printf("Stop with Ctrl-C (or SIGTERM): the medium is flushed and locked.\n");
  std::fflush(stdout);
}

void RunServe(const ServeCommandOptions& options) {
  if (options.Port != 0 && !options.Socket.empty()) throw ToolError("give --socket or --port, not both", EXIT_USAGE);
  // The directory is made even with --socket or --port, because the pid file lives in it.
  std::unique_ptr<PrivateDirectory> directory = std::make_unique<PrivateDirectory>();
  const std::string socket = options.Port != 0 ? ""
                             : options.Socket.empty() ? directory->Path() + "/nbd.sock"
                                                      : std::filesystem::absolute(options.Socket).string();
  const std::string pidFile = directory->Path() + "/nbdkit.pid";
  std::vector<std::string> arguments{"nbdkit", "--foreground", "--pidfile", pidFile};
  if (socket.empty()) {
    arguments.insert(arguments.end(), {"--port", std::to_string(options.Port), "--ipaddr", options.Address});
  } else {
    arguments.insert(arguments.end(), {"--unix", socket});
  }
  if (options.ReadOnly) arguments.push_back("--readonly");
  arguments.push_back(FindPlugin());
  arguments.push_back("file=" + std::filesystem::absolute(options.Medium.Target).string());
  std::unique_ptr<PassphrasePipe> passphrase;
  if (options.Medium.Key.PassphraseFd >= 0) passphrase = std::make_unique<PassphrasePipe>(options.Medium.Key.PassphraseFd);
  arguments.push_back(KeyParameter(options.Medium.Key, passphrase.get()));
  if (!options.Medium.As.empty()) arguments.push_back("as=" + options.Medium.As);
  // Read-only is passed twice: to nbdkit itself and to the plugin.
  if (options.ReadOnly) arguments.push_back("readonly=true");

  // Signals wait for sigwait below; the server gets them forwarded, so it stops cleanly once.
  sigset_t stopping;
  sigemptyset(&stopping);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stopping, signal);
  // Blocked before the fork, so a signal arriving during start-up waits for sigwait instead of
  // ending the tool with its default action.
  sigprocmask(SIG_BLOCK, &stopping, nullptr);
  const pid_t server = StartServer(arguments);
  // After fork the child holds its own copy of the read end, so the parent's copy is closed.
  if (passphrase) passphrase->Close();
  int status = 0;
  if (!WaitUntilListening(server, pidFile, status)) {
    throw ToolError("the server did not start (its message is above)");
  }
  PrintAttachCommands(options, socket);
  for (;;) {
    int signal = 0;
    sigwait(&stopping, &signal);
    // A stop signal sends SIGTERM and then waits for the server; SIGCHLD only checks without
    // waiting, and the loop repeats when the server has not ended.
    if (signal != SIGCHLD) {
      if (!options.Medium.Quiet) std::fprintf(stderr, "stopping the server ...\n");
      kill(server, SIGTERM);
    }
    if (waitpid(server, &status, signal == SIGCHLD ? WNOHANG : 0) == server) break;
  }
  std::error_code ignored;
  // Only a socket named by --socket is removed here; the default one goes with the private
  // directory.
  if (!options.Socket.empty()) std::filesystem::remove(socket, ignored);  // nbdkit leaves it behind
  // An end by a signal, or a nonzero exit status, counts as an error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw ToolError("the server stopped with an error (its message is above)");
  Notice(options.Medium, "stopped: " + options.Medium.Target + " is flushed and locked");
}

}  // namespace

void DefineServeCommand(CLI::App& app) {
  // Shared and captured by the callback, so the fields that CLI11 fills outlive this function.
  auto options = std::make_shared<ServeCommandOptions>();
  CLI::App* serve = app.add_subcommand("serve", "serve the medium's open view over NBD (nbdkit) to use its files in place");
  serve->add_option("TARGET", options->Medium.Target, "image file or block device")->required();
  serve->add_option("--as", options->Medium.As, "treat the target as this kind of device instead of what its header says")
      ->check(CLI::IsMember({"fixed", "removable", "floppy"}));
  CLI::Option* file = serve->add_option("--key-file", options->Medium.Key.KeyFile, "read the passphrase from this file");
  CLI::Option* fd = serve->add_option("--passphrase-fd", options->Medium.Key.PassphraseFd,
                                      "read the passphrase (one line) from this file descriptor");
  CLI::Option* hex = serve->add_option("--key-hex", options->Medium.Key.KeyHex, "a raw 128- or 256-bit key in hexadecimal");
  // The three key sources exclude one another; with none given, nbdkit asks for a passphrase.
  file->excludes(fd)->excludes(hex);
  fd->excludes(hex);
  serve->add_flag("-r,--readonly", options->ReadOnly, "serve read-only: clients cannot write");
  serve->add_option("--socket", options->Socket, "listen on this Unix socket (default: one in a new private directory)");
  // The range starts at 1, so 0 keeps its meaning of no TCP port.
  serve->add_option("--port", options->Port, "listen on this TCP port instead of a Unix socket")->check(CLI::Range(1, 65535));
  serve->add_option("--address", options->Address, "the address the TCP port listens on (default localhost)");
  serve->add_flag("-q,--quiet", options->Medium.Quiet, "print no notices on standard error");
  serve->callback([options] { RunServe(*options); });
}

}  // namespace tarnwall
