#pragma once

// Real git servers on 127.0.0.1 for tests (Linux): an OpenSSH server and a smart-http server
// (lighttpd running git http-backend behind basic authentication and TLS), each started on
// first use with keys, certificates, configuration and a port of its own in a temporary
// directory, and stopped when the test program ends. Nothing outside that directory is
// written; the clients get what they need (an ssh configuration, the test CA) through the
// environment that client_environment gives.
//
// Both serve every bare repository under repos(): over ssh as
// ssh://<user>@127.0.0.1:<port><absolute path>, over https as /git/<name>. The writer may
// push; the reader may only fetch (ssh: a key whose forced command refuses git-receive-pack;
// https: a user that the backend answers 403 for a push). A repository whose name starts
// with "slow-" never answers, for tests of the time limit.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ozk::test {

enum class Transport { ssh, https };

// "ssh", "https": for test names.
std::string_view to_text(Transport transport);

// Who connects. ssh: the key used; https: the user and password in the URL.
enum class Access {
  writer,
  reader,
  passphrase_key,  // ssh: the writer's rights, with a key that needs a passphrase
  no_credentials,  // https: a URL without user name and password
  wrong_password,  // https: the writer's name with a wrong password
};

// The variables that a client sets (a value) or removes (nullopt).
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

class RemoteServers {
 public:
  RemoteServers(const RemoteServers&) = delete;
  RemoteServers& operator=(const RemoteServers&) = delete;
  ~RemoteServers();

  // Why the server of `transport` could not be started, or nullopt when it runs. Starts it
  // the first time it is asked for.
  std::optional<std::string> unavailable(Transport transport);

  // A new bare repository named `name` (".git" is appended) under repos(), branch "main".
  std::filesystem::path new_repo(std::string_view name) const;
  [[nodiscard]] const std::filesystem::path& repos() const { return repos_; }

  // The URL of the repository `name` (with ".git") as `access` reaches it.
  [[nodiscard]] std::string url(Transport transport, std::string_view name,
                                Access access = Access::writer) const;

  // What a client of `transport` needs: GIT_SSH_COMMAND (ssh with the configuration of
  // `access`, and `known_hosts` as its known hosts, by default a file that knows the
  // server), GIT_SSL_CAINFO (the test CA), and SSH_AUTH_SOCK removed so that no agent of the
  // person running the tests answers.
  [[nodiscard]] Environment client_environment(
      Transport transport, Access access = Access::writer,
      const std::optional<std::filesystem::path>& known_hosts = std::nullopt) const;

  // The writer's password, and the passphrase of the key that needs one.
  static constexpr std::string_view kWriterPassword = "writer-secret";
  static constexpr std::string_view kPassphrase = "key-passphrase";

  struct Impl;

 private:
  friend RemoteServers& remote_servers();
  RemoteServers();

  std::unique_ptr<Impl> impl_;
  std::filesystem::path repos_;
};

// The servers of this test program, stopped at its end.
RemoteServers& remote_servers();

// Installs `script` (a shell script's body) as the pre-receive hook of the bare repository.
void install_pre_receive_hook(const std::filesystem::path& bare_repo, std::string_view script);

}  // namespace ozk::test
