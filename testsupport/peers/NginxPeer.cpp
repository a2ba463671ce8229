#include "NginxPeer.h"

namespace DWTest {

bool NginxPeer::start(const std::string& parent, const std::string& root,
                      const std::string& locations, const std::string& httpBlock) {
    const std::string nginx = resolveProgram("nginx");
    if (nginx.empty() || !prepare(parent, "nginx", false)) return false;
    const std::string& d = m_folder;
    // In the foreground as one process, every path of its own below the folder.
    writeFile(d + "/nginx.conf",
              "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + d +
                  "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                  "http {\n access_log off;\n default_type text/plain;\n" +
                  // A test may log each request's range: "access_log <path> ranges;".
                  " log_format ranges '$request_uri $http_range';\n" + " client_body_temp_path " +
                  d + "/body;\n proxy_temp_path " + d + "/proxy;\n" + " fastcgi_temp_path " + d +
                  "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n" + " scgi_temp_path " + d +
                  "/scgi;\n" + httpBlock + " server {\n  listen " + address() +
                  (m_cert.empty() ? ";\n"
                                  : " ssl;\n  ssl_certificate " + m_cert +
                                        ";\n  ssl_certificate_key " + m_key + ";\n") +
                  "  root " + (root.empty() ? d : root) + ";\n" + locations + " }\n}\n");
    return launch({nginx, "-p", d, "-c", d + "/nginx.conf"});
}

std::string NginxPeer::errorLog() const {
    return readFile(m_folder + "/error.log");
}

}  // namespace DWTest
