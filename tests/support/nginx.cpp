/*
 * Writes an nginx configuration into a fresh temporary folder and runs nginx on it with the
 * inherited launch. start chooses the folder and a free loopback port, then fills one TLS server
 * block from the given files. On a failed launch it appends nginx's error log to the message.
 * error_log reads that log back from the same folder.
 */
#include "tests/support/nginx.h"

#include <cstdlib>
#include <fstream>

namespace testsupport {

bool Nginx::start(const std::string& chain, const std::string& key, std::string* error, const std::string& client_ca) {
  // stop() runs first so that the folder and port chosen below replace those of any earlier start
  // on this object.
  stop();
  // mkdtemp rewrites the trailing XXXXXX in place, so afterwards pattern holds the path of the
  // folder it created.
  char pattern[] = "/tmp/pathvane-nginx-XXXXXX";
  if (!mkdtemp(pattern) || (port_ = free_loopback_port()) <= 0) {
    *error = "no folder or port for nginx";
    return false;
  }
  dir_ = pattern;
  // Every file nginx writes (pid, error log, the five temp folders) is pointed into dir_, so it
  // needs no writable default prefix. daemon off and master_process off keep nginx as the launched
  // process itself. The client CA line is written only when client_ca is not empty.
  std::ofstream(dir_ + "/nginx.conf")
      << "daemon off;\n"
      << "master_process off;\n"
      << "worker_processes 1;\n"
      << "pid " << dir_ << "/nginx.pid;\n"
      << "error_log " << dir_ << "/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  client_body_temp_path " << dir_ << "/body;\n"
      << "  proxy_temp_path " << dir_ << "/proxy;\n"
      << "  fastcgi_temp_path " << dir_ << "/fastcgi;\n"
      << "  uwsgi_temp_path " << dir_ << "/uwsgi;\n"
      << "  scgi_temp_path " << dir_ << "/scgi;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port_ << " ssl http2;\n"
      << "    ssl_certificate " << chain << ";\n"
      << "    ssl_certificate_key " << key << ";\n"
      << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      << (client_ca.empty() ? "" : "    ssl_client_certificate \"" + client_ca + "\";\n    ssl_verify_client on;\n")
      << "    location / { return 200 \"ok\\n\"; }\n"
      << "  }\n"
      << "}\n";
  const std::string config = dir_ + "/nginx.conf";
  const std::string early_log = dir_ + "/error.log";
  // -p sets the prefix and -e sends the log written before the config is read into the same
  // error.log. The argv array ends in nullptr, as an exec-style argument list must.
  const char* argv[] = {"nginx", "-p", dir_.c_str(), "-e", early_log.c_str(), "-c", config.c_str(), nullptr};
  if (launch(argv, error)) return true;
  *error += "\n" + error_log();
  return false;
}

std::string Nginx::error_log() const { return file_text("error.log"); }

}  // namespace testsupport
