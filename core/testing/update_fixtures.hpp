// Test helpers (header only, for test programs): signing keys, signatures
// and certificates made at test time with the minisign and openssl tools,
// in a temporary folder of the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_folder.hpp"

namespace talvio::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a fixed tool command (paths are the test's own temporary ones).
inline void run_tool(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << command;
}

inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// One minisign key pair without a password.
struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;

  static SigningKey make(const testing::TempFolder& dir, const std::string& name) {
    SigningKey key{dir / (name + ".pub"), dir / (name + ".key")};
    run_tool("minisign -G -W -f -p " + quoted(key.public_file) + " -s " + quoted(key.secret_file));
    return key;
  }
  std::string public_text() const { return read_file(public_file); }

  // Signs `file` and gives the signature file's text. `legacy` signs the
  // file itself instead of its BLAKE2b-512 digest.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy = false) const {
    const auto sig = std::filesystem::path(file.string() + ".minisig");
    std::filesystem::remove(sig);
    run_tool("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(secret_file) + " -m " + quoted(file) +
             " -x " + quoted(sig) + " -t '" + trusted_comment + "'");
    return read_file(sig);
  }
};

// A test certificate authority and server certificates it signed.
struct TestCertificates {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;  // for 127.0.0.1 and localhost
  std::filesystem::path server_key;
  std::filesystem::path other_host_cert;  // by the same authority, for another name
  std::filesystem::path self_signed_cert;  // by no known authority, for 127.0.0.1
  std::filesystem::path name_only_cert;  // by the same authority, for localhost and no address

  static TestCertificates make(const testing::TempFolder& dir) {
    TestCertificates c{dir / "ca.pem",    dir / "server.pem", dir / "server.key",
                       dir / "other.pem", dir / "self.pem",   dir / "name-only.pem"};
    const auto ca_key = dir / "ca.key";
    run_tool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=TestCA "
             "-addext basicConstraints=critical,CA:TRUE -keyout " + quoted(ca_key) + " -out " + quoted(c.ca_cert));
    run_tool("openssl ecparam -name prime256v1 -genkey -noout -out " + quoted(c.server_key));
    auto issue = [&](const std::filesystem::path& out, const std::string& san) {
      const auto csr = std::filesystem::path(out.string() + ".csr");
      const auto ext = std::filesystem::path(out.string() + ".ext");
      write_file(ext, "subjectAltName=" + san + "\n");
      run_tool("openssl req -new -key " + quoted(c.server_key) + " -subj /CN=test -out " + quoted(csr));
      run_tool("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(c.ca_cert) + " -CAkey " + quoted(ca_key) +
               " -CAcreateserial -days 2 -extfile " + quoted(ext) + " -out " + quoted(out));
    };
    issue(c.server_cert, "IP:127.0.0.1,DNS:localhost");
    issue(c.other_host_cert, "DNS:updates.example.invalid");
    issue(c.name_only_cert, "DNS:localhost");
    run_tool("openssl req -x509 -key " + quoted(c.server_key) + " -days 2 -subj /CN=self "
             "-addext subjectAltName=IP:127.0.0.1 -out " + quoted(c.self_signed_cert));
    return c;
  }
};

}  // namespace talvio::test
