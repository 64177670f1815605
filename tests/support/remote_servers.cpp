/*
 * Starts sshd and lighttpd as child processes on loopback ports and hands out the URLs and
 * environment with which a git client reaches the bare repositories both serve. The first
 * unavailable() call for a transport checks the programs, makes keys or certificates, writes the
 * configuration and launches a Daemon; its outcome is kept in Impl for later calls. url() and
 * client_environment() use the port and files of that start, so unavailable() has to come before
 * them. A single RemoteServers sits in a static slot, which a GoogleTest environment empties at
 * the end of the run, stopping the processes.
 */
#include "remote_servers.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "child_process.hpp"
#include "common/text.hpp"
#include "sync_fixtures.hpp"
#include "test_support.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace ozk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used both to fill the htpasswd file and to build the reader's URL. It goes into the URL without
// escaping, so it must keep to characters that the user part of a URL allows.
constexpr std::string_view kReaderPassword = "reader-secret";
// A server that is not listening by then is taken as one that cannot start here.
constexpr auto kStartBound = 10s;
// The pause between two checks, both while waiting for a server to listen and while waiting for it
// to exit.
constexpr auto kPollInterval = 10ms;
// The time from SIGTERM to SIGKILL for one server; the two are stopped one after the other, so the
// end of a run can take twice as long.
constexpr auto kStopGrace = 2s;
// A port picked free may be taken by another test before the server binds it.
constexpr int kStartTries = 3;

// A file that cannot be opened reads as empty, so an error message can be built from a log whether
// or not the server wrote one.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mode replaces whatever the file had, so the result does not depend on the umask.
void write_file(const fs::path& file, std::string_view content, fs::perms mode) {
  overwrite_file(file, content);
  fs::permissions(file, mode);
}

// Mode 0755: the scripts are executed directly through their #!/bin/sh line, which needs the
// execute bits.
constexpr fs::perms kScript = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec;
// Mode 0600, for the configuration files and authorized_keys.
constexpr fs::perms kPrivate = fs::perms::owner_read | fs::perms::owner_write;

// Runs a setup tool; its failure is the reason the server cannot start.
std::optional<std::string> run_tool(const std::string& program,
                                    const std::vector<std::string>& args) {
  auto result = run_child(program, args);
  // Without a result no process ran and there is no stderr to quote, hence the separate text.
  if (!result)
    return program + " cannot be started";
  if (!result->success())
    return program + " failed: " + result->stderr_bytes;
  // Empty means success here and in the start and make functions below, so `if (auto failed =
  // ...)` enters its branch on failure.
  return std::nullopt;
}

// Binds a socket to port 0, for which the kernel picks an unused port, reads the choice back and
// closes the socket so that a server can bind the same number. Returns 0 when any of these steps
// fails.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  if (fd >= 0)
    ::close(fd);
  // getsockname gives the port in network byte order.
  return bound ? ntohs(address.sin_port) : 0;
}

// A completed connect shows that the server is listening. The connection is closed at once without
// a byte sent, so the server sees a client that leaves before its handshake.
bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A server process in a process group of its own (with its CGI children), its output in a
// log file; ended by SIGTERM to the group, then SIGKILL.
class Daemon {
 public:
  // Returns once the port accepts connections, or gives the reason it does not. posix_spawn does
  // not search PATH, so argv[0] has to be a path, and argv must not be empty. Process group 0 in
  // the attributes makes the child's pid its group id as well, on which the destructor relies.
  static std::expected<std::unique_ptr<Daemon>, std::string> start(
      const std::vector<std::string>& argv, const fs::path& log, int port) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    // The runner's tests block signals in threads; the server must take SIGTERM.
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    // The pointers refer to the strings in argv, which outlive the spawn call.
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(
          const_cast<char*>(arg.c_str()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    // The argument array of a new program ends with a null pointer.
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno. The server inherits the
    // environment of the test program.
    const int error = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0)
      return std::unexpected(argv[0] + " cannot be started");
    // From here the Daemon owns the process: each return below that does not hand it on destroys
    // it, which ends and reaps the child. The constructor is private, so make_unique cannot be
    // used.
    auto daemon = std::unique_ptr<Daemon>(new Daemon(pid));
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    while (!accepts_connections(port)) {
      // Looking for an exit on each round reports a server that rejects its configuration at once
      // instead of after the whole ten seconds. The log then holds its own explanation, as stdout
      // and stderr both go there.
      if (daemon->exited() || std::chrono::steady_clock::now() > deadline)
        return std::unexpected(argv[0] + " did not start: " + read_all(log));
      std::this_thread::sleep_for(kPollInterval);
    }
    return daemon;
  }

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    // A reaped pid may already belong to another process, so no signal may be sent to it.
    if (reaped_)
      return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    // exited() also reaps, so a server that obeys SIGTERM leaves nothing to do after the loop.
    while (!exited() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kPollInterval);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  explicit Daemon(pid_t pid) : pid_(pid) {}
  // Checks without blocking: waitpid with WNOHANG returns 0 while the child runs and its pid once
  // it has ended. That second answer comes only once, so it is remembered in reaped_.
  bool exited() {
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_)
      reaped_ = true;
    return reaped_;
  }

  // Also the id of the process group; negated, it addresses the whole group in kill.
  pid_t pid_;
  bool reaped_ = false;
};

// Tries a few free ports; the configuration is written for each.
template <class Configure>
std::expected<std::unique_ptr<Daemon>, std::string> start_on_free_port(int& port,
                                                                       const fs::path& log,
                                                                       Configure configure) {
  // Returned only if no attempt got as far as starting a server. If the first try finds no port,
  // the second fails to start and the third finds no port, the caller gets the error of the
  // second.
  std::string reason = "no free port";
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    // Written through the reference, so after success the caller's field holds the port that the
    // server listens on. A failed pick uses up one of the three tries.
    port = free_port();
    if (port == 0)
      continue;
    // configure writes the configuration file for this port before it returns the command, so the
    // file is in place when the server reads it.
    auto daemon = Daemon::start(configure(port), log, port);
    if (daemon)
      return daemon;
    reason = daemon.error();
  }
  return std::unexpected(reason);
}

// The name goes into sshd's AllowUsers and into the ssh URL, which have to agree. A failure throws
// out of the construction of Impl, so the first remote_servers() call fails and the next one tries
// again.
std::string user_name() {
  if (const std::optional<std::string> user = get_env("USER"); user && !user->empty())
    return *user;
  auto result = run_child("id", {"-un"});
  if (!result || !result->success())
    throw FixtureFailure("the user's name is unknown");
  // id ends its output with a line break, which must not get into the configuration or the URL.
  return std::string(trim_white_space(result->stdout_bytes));
}

// The forced command of each key: git's commands for repositories, and for the reader only
// git-upload-pack. A repository named "slow-..." keeps the client waiting until it goes.
constexpr std::string_view kServeScript = R"(
case "$SSH_ORIGINAL_COMMAND" in
  git-upload-pack\ *) ;;
  git-receive-pack\ *)
    if [ "$1" != writer ]; then
      echo "permission denied: this key may read but not write" >&2
      exit 1
    fi ;;
  *) echo "only git's commands are served here" >&2; exit 1 ;;
esac
case "$SSH_ORIGINAL_COMMAND" in
  *"/slow-"*) exec cat >/dev/null ;;
esac
exec git-shell -c "$SSH_ORIGINAL_COMMAND"
)";

// The CGI program: the reader's pushes are refused with 403, the rest goes to git.
constexpr std::string_view kBackendScript = R"(
case "$PATH_INFO" in
  */slow-*) sleep 20; exit 1 ;;
esac
case "$QUERY_STRING$PATH_INFO" in
  *git-receive-pack*)
    if [ "$REMOTE_USER" != writer ]; then
      printf 'Status: 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n'
      printf '%s may read but not write\n' "$REMOTE_USER"
      exit 0
    fi ;;
esac
exec git http-backend
)";

// The servers run the git of the tests' search path (a current one, say), which must read
// the repositories that the tests' git made; sshd and lighttpd give their children a
// search path of their own.
std::string script_with_path(std::string_view body) {
  // Taken when the script is written; a later change of PATH in the test program does not reach
  // it.
  std::string path = get_env("PATH").value_or("/usr/bin:/bin");
  // Inside single quotes the shell takes everything literally except the quote itself, which is
  // written as close, escaped quote, reopen: /a'b becomes '/a'\''b'.
  std::string quoted;
  for (const char c : path)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  // Both script bodies begin with the line break that follows their opening R"(, and it ends the
  // export line.
  return "#!/bin/sh\nPATH='" + quoted + "'\nexport PATH" + std::string(body);
}

}  // namespace

std::string_view to_text(Transport transport) {
  return transport == Transport::ssh ? "ssh" : "https";
}

// Members are destroyed in reverse order, so both daemons stop before dir goes away with the files
// they use. Keep dir ahead of them.
struct RemoteServers::Impl {
  TempDir dir;
  std::string user = user_name();
  std::optional<std::optional<std::string>> ssh_problem;  // outer: not tried yet
  // Empty: not tried yet; holding an empty optional: the server runs; holding a text: why it does
  // not.
  std::optional<std::optional<std::string>> https_problem;
  std::unique_ptr<Daemon> sshd;
  std::unique_ptr<Daemon> lighttpd;
  // 0 before the first start; after a failed one, the port of the last attempt.
  int ssh_port = 0;
  int https_port = 0;

  [[nodiscard]] fs::path file(std::string_view name) const { return dir.path() / name; }

  std::optional<std::string> start_ssh();
  std::optional<std::string> start_https();
  std::optional<std::string> make_ssh_keys();
  std::optional<std::string> make_certificates();
  void write_ssh_client_configs() const;
  // Also writes sshd_config for the port, although it is const and looks like a mere getter.
  [[nodiscard]] std::vector<std::string> sshd_command(int port) const;
};

// Makes the server's host key and three client keys, then the authorized_keys file that ties each
// client key to its rights. The passphrase key gets the writer's rights, so it differs from
// writer_key only in how it is unlocked.
std::optional<std::string> RemoteServers::Impl::make_ssh_keys() {
  const std::vector<std::pair<std::string, std::string_view>> keys = {
      {"host_key", ""}, {"writer_key", ""}, {"reader_key", ""}, {"passphrase_key", kPassphrase}};
  for (const auto& [name, passphrase] : keys) {
    if (auto failed = run_tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", std::string(passphrase),
                                              "-C", name, "-f", path_to_text(file(name))}))
      return failed;
  }
  std::string authorized;
  for (const auto& [key, rights] : std::vector<std::pair<std::string, std::string>>{
           {"writer_key", "writer"}, {"reader_key", "reader"}, {"passphrase_key", "writer"}}) {
    // Gives a line such as command="<dir>/serve reader",restrict ssh-ed25519 ..., where the word
    // after the path becomes $1 of the serve script. The .pub file ends with a line break, which
    // separates the entries.
    authorized += "command=\"" + path_to_text(file("serve")) + " " + rights + "\",restrict " +
                  read_all(file(key + ".pub"));
  }
  write_file(file("serve"), script_with_path(kServeScript), kScript);
  write_file(file("authorized_keys"), authorized, kPrivate);
  return std::nullopt;
}

// Needs the final ssh_port, so it runs after sshd has started.
void RemoteServers::Impl::write_ssh_client_configs() const {
  const std::string host_key = read_all(file("host_key.pub"));
  overwrite_file(file("known_hosts"), "[127.0.0.1]:" + std::to_string(ssh_port) + " " + host_key);
  for (const char* key : {"writer_key", "reader_key", "passphrase_key"}) {
    // IdentitiesOnly and the null global file keep the machine's own keys and known hosts out, so
    // a test of the reader cannot get in with another key. BatchMode no lets ssh ask for the
    // passphrase.
    const std::string config = "Host *\n  IdentityFile " + path_to_text(file(key)) +
                               "\n  IdentitiesOnly yes\n  GlobalKnownHostsFile /dev/null\n"
                               "  BatchMode no\n  ConnectTimeout 10\n";
    write_file(file(std::string(key) + ".config"), config, kPrivate);
  }
}

// As root, sshd wants its privilege separation directory /run/sshd, which only its service
// creates; a mount namespace of its own gets one on a private /run instead.
std::vector<std::string> RemoteServers::Impl::sshd_command(int port) const {
  // StrictModes would make sshd check owners and modes of the directories above authorized_keys,
  // which lie in a temporary directory here. prohibit-password still admits root with a key,
  // needed when the tests run as root.
  const std::string config =
      "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
      path_to_text(file("host_key")) + "\nPidFile none\nAuthorizedKeysFile " +
      path_to_text(file("authorized_keys")) +
      "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication "
      "no\nPubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAllowUsers " +
      user + "\nLogLevel ERROR\n";
  write_file(file("sshd_config"), config, kPrivate);
  // -D keeps sshd in the foreground, so the spawned pid stays the server's; -e sends its messages
  // to stderr and with that to the log.
  std::vector<std::string> server = {"/usr/sbin/sshd", "-D", "-e", "-f",
                                     path_to_text(file("sshd_config"))};
  if (::geteuid() != 0 || fs::exists("/run/sshd"))
    return server;
  // In the sh command "$0" is the first element of server, /usr/sbin/sshd, and "$@" the rest. exec
  // keeps the pid, so Daemon still watches and signals sshd itself.
  std::vector<std::string> wrapped = {
      "/usr/bin/unshare", "--mount", "/bin/sh", "-c",
      R"(mount -t tmpfs ozk-test-run /run && mkdir /run/sshd && exec "$0" "$@")"};
  wrapped.insert(wrapped.end(), server.begin(), server.end());
  return wrapped;
}

std::optional<std::string> RemoteServers::Impl::start_ssh() {
  if (!fs::exists("/usr/sbin/sshd"))
    return "/usr/sbin/sshd is missing (scripts/setup installs openssh-server)";
  if (!find_on_path("ssh") || !find_on_path("ssh-keygen") || !find_on_path("git-shell"))
    return "ssh, ssh-keygen or git-shell is not on PATH";
  // The keys come first because sshd_config names the host key and authorized_keys.
  if (auto failed = make_ssh_keys())
    return failed;
  auto daemon =
      start_on_free_port(ssh_port, file("sshd.log"), [&](int port) { return sshd_command(port); });
  if (!daemon)
    return daemon.error();
  sshd = *std::move(daemon);
  write_ssh_client_configs();
  return std::nullopt;
}

// Makes a test CA, a key and request for the server, and the server's certificate signed by that
// CA. Clients trust the CA through GIT_SSL_CAINFO.
std::optional<std::string> RemoteServers::Impl::make_certificates() {
  // -nodes leaves the private keys unencrypted, so lighttpd can load its key with nobody there to
  // type a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", path_to_text(file("ca.key")), "-out",
                       path_to_text(file("ca.pem")), "-days", "2", "-subj", "/CN=ozk test CA"});
  std::vector<std::string> request = {"req"};
  request.insert(request.end(), ec.begin(), ec.end());
  request.insert(request.end(), {"-keyout", path_to_text(file("server.key")), "-out",
                                 path_to_text(file("server.csr")), "-subj", "/CN=127.0.0.1"});
  // The URLs use the address, which clients compare with the IP entries of subjectAltName.
  overwrite_file(file("server.ext"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  const std::vector<std::string> sign = {"x509",
                                         "-req",
                                         "-in",
                                         path_to_text(file("server.csr")),
                                         "-CA",
                                         path_to_text(file("ca.pem")),
                                         "-CAkey",
                                         path_to_text(file("ca.key")),
                                         "-CAcreateserial",
                                         "-out",
                                         path_to_text(file("server.pem")),
                                         "-days",
                                         "2",
                                         "-extfile",
                                         path_to_text(file("server.ext"))};
  // The order matters: signing reads the CA's key and certificate and the request that the first
  // two commands write.
  for (const auto& args : {ca, request, sign}) {
    if (auto failed = run_tool("openssl", args))
      return failed;
  }
  return std::nullopt;
}

std::optional<std::string> RemoteServers::Impl::start_https() {
  if (!fs::exists("/usr/sbin/lighttpd") || !fs::exists("/usr/lib/lighttpd/mod_openssl.so"))
    return "lighttpd with mod_openssl is missing (scripts/setup installs lighttpd and "
           "lighttpd-mod-openssl)";
  if (!find_on_path("openssl") || !find_on_path("htpasswd"))
    return "openssl or htpasswd (apache2-utils) is not on PATH";
  if (auto failed = make_certificates())
    return failed;
  const std::string users = path_to_text(file("htpasswd"));
  // -c creates the file. The reader's call below must leave it out, or it would start the file
  // anew and drop the writer.
  if (auto failed = run_tool("htpasswd", {"-bcB", users, "writer", std::string(kWriterPassword)}))
    return failed;
  if (auto failed = run_tool("htpasswd", {"-bB", users, "reader", std::string(kReaderPassword)}))
    return failed;
  write_file(file("backend"), script_with_path(kBackendScript), kScript);
  // The document root that the configuration requires; nothing is put in it.
  fs::create_directories(file("www"));
  const std::string repos = path_to_text(file("repos"));
  auto daemon = start_on_free_port(https_port, file("lighttpd.log"), [&](int port) {
    // The alias turns /git/notes.git/info/refs into <backend>/notes.git/info/refs. As backend is a
    // file, the rest of the path becomes PATH_INFO, which git http-backend resolves under
    // GIT_PROJECT_ROOT. The empty cgi.assign pair runs the file itself, with no interpreter. Basic
    // authentication supplies the REMOTE_USER that the script checks, and GIT_HTTP_EXPORT_ALL
    // serves repositories without an export marker file.
    const std::string config =
        "server.modules = (\"mod_openssl\", \"mod_auth\", \"mod_authn_file\", \"mod_alias\", "
        "\"mod_setenv\", \"mod_cgi\")\n"
        "server.document-root = \"" +
        path_to_text(file("www")) +
        "\"\n"
        "server.bind = \"127.0.0.1\"\nserver.port = " +
        std::to_string(port) +
        "\n"
        "server.errorlog = \"" +
        path_to_text(file("lighttpd.log")) +
        "\"\n"
        "ssl.engine = \"enable\"\nssl.pemfile = \"" +
        path_to_text(file("server.pem")) +
        "\"\n"
        "ssl.privkey = \"" +
        path_to_text(file("server.key")) +
        "\"\n"
        "alias.url = (\"/git/\" => \"" +
        path_to_text(file("backend")) +
        "/\")\n"
        "$HTTP[\"url\"] =~ \"^/git/\" {\n  cgi.assign = (\"\" => \"\")\n"
        "  setenv.add-environment = (\"GIT_PROJECT_ROOT\" => \"" +
        repos +
        "\", \"GIT_HTTP_EXPORT_ALL\" => \"1\")\n"
        "  auth.backend = \"htpasswd\"\n  auth.backend.htpasswd.userfile = \"" +
        users +
        "\"\n"
        "  auth.require = (\"\" => (\"method\" => \"basic\", \"realm\" => \"notes\", "
        "\"require\" => \"valid-user\"))\n}\n";
    write_file(file("lighttpd.conf"), config, kPrivate);
    // As with sshd, -D keeps the server in the foreground under the spawned pid.
    return std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f",
                                    path_to_text(file("lighttpd.conf"))};
  });
  if (!daemon)
    return daemon.error();
  lighttpd = *std::move(daemon);
  return std::nullopt;
}

RemoteServers::RemoteServers() : impl_(std::make_unique<Impl>()) {
  // Created before either server starts, so new_repo works whichever transport is used, and both
  // see the same repositories.
  repos_ = impl_->file("repos");
  fs::create_directories(repos_);
}

// Defined here because deleting Impl needs its full definition, which the header does not give.
RemoteServers::~RemoteServers() = default;

std::optional<std::string> RemoteServers::unavailable(Transport transport) {
  auto& problem = transport == Transport::ssh ? impl_->ssh_problem : impl_->https_problem;
  // A failure is stored like a success, so a missing program is reported to each test without
  // repeating the setup.
  if (!problem)
    problem = transport == Transport::ssh ? impl_->start_ssh() : impl_->start_https();
  return *problem;
}

fs::path RemoteServers::new_repo(std::string_view name) const {
  // new_repo("slow-fetch") makes slow-fetch.git, whose path contains the "/slow-" that both server
  // scripts look for.
  const fs::path repo = repos_ / (std::string(name) + ".git");
  init_bare_repo(repo);
  // Over http the backend runs the repository's commands as the server's user.
  git_ok(repo, {"config", "http.receivepack", "true"});
  return repo;
}

std::string RemoteServers::url(Transport transport, std::string_view name, Access access) const {
  const std::string repo = std::string(name) + ".git";
  // access plays no part over ssh: the key is chosen in client_environment, so the two calls need
  // the same access. The repository path is absolute and its leading slash ends the port.
  if (transport == Transport::ssh)
    return "ssh://" + impl_->user + "@127.0.0.1:" + std::to_string(impl_->ssh_port) +
           path_to_text(repos_ / repo);
  std::string credentials;
  switch (access) {
    case Access::writer:
    // The passphrase matters only to ssh; over https this access is the plain writer.
    case Access::passphrase_key:
      credentials = "writer:" + std::string(kWriterPassword) + "@";
      break;
    case Access::reader:
      credentials = "reader:" + std::string(kReaderPassword) + "@";
      break;
    case Access::wrong_password:
      credentials = "writer:not-the-password@";
      break;
    // The URL then starts with the bare address, and the server, which requires a valid user, asks
    // for credentials.
    case Access::no_credentials:
      break;
  }
  return "https://" + credentials + "127.0.0.1:" + std::to_string(impl_->https_port) + "/git/" +
         repo;
}

Environment RemoteServers::client_environment(Transport transport, Access access,
                                              const std::optional<fs::path>& known_hosts) const {
  Environment environment = {{"SSH_AUTH_SOCK", std::nullopt},
                             {"GIT_SSL_CAINFO", path_to_text(impl_->file("ca.pem"))}};
  if (transport == Transport::ssh) {
    // The https-only cases, no_credentials and wrong_password, fall to the writer's key here.
    const char* key = access == Access::reader           ? "reader_key"
                      : access == Access::passphrase_key ? "passphrase_key"
                                                         : "writer_key";
    // git passes this value to a shell, so the spaces separate arguments. The known hosts file is
    // absent from the key's configuration and set here, so that a test can supply its own.
    environment.emplace_back("GIT_SSH_COMMAND",
                             "ssh -F " + path_to_text(impl_->file(std::string(key) + ".config")) +
                                 " -o UserKnownHostsFile=" +
                                 path_to_text(known_hosts.value_or(impl_->file("known_hosts"))));
  }
  return environment;
}

namespace {

// A static inside a function is built on first use, so the slot does not depend on the order in
// which source files initialise their globals. It is null before the first remote_servers() call
// and after TearDown.
std::unique_ptr<RemoteServers>& servers_slot() {
  static std::unique_ptr<RemoteServers> servers;
  return servers;
}

// Stops the servers when the test program ends, before static destruction.
class StopServers : public testing::Environment {
 public:
  // If no test asked for the servers the slot is empty and reset does nothing.
  void TearDown() override { servers_slot().reset(); }
};

// NOLINTNEXTLINE(cert-err58-cpp): registered before main, as GoogleTest allows
testing::Environment* const kStopServers = testing::AddGlobalTestEnvironment(new StopServers);

}  // namespace

// The reference is valid until TearDown. The constructor is private and this function a friend,
// which make_unique is not.
RemoteServers& remote_servers() {
  std::unique_ptr<RemoteServers>& servers = servers_slot();
  if (!servers)
    servers.reset(new RemoteServers());
  return *servers;
}

void install_pre_receive_hook(const fs::path& bare_repo, std::string_view script) {
  // git skips a hook that is not executable, hence kScript. A script that exits with a status
  // other than 0 makes git refuse the whole push.
  write_file(bare_repo / "hooks" / "pre-receive", "#!/bin/sh\n" + std::string(script), kScript);
}

}  // namespace ozk::test
