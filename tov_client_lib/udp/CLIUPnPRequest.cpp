// The three phases of one UPnP attempt, each a function that returns true when the attempt is
// over. update runs them in order and may pass through several in one call:
//
//   phase         runs while                        ends the attempt on
//   _discover     no description URL               port open failure, dead port, six searches
//   _describe     description URL, no control URL  both requests spent, description unusable
//   _mapPort      control URL                      200 (success), both requests spent
//
// What the gateway sends is outside input: an answer that does not parse, a Location that is
// not a URL or a description without the service is logged and the attempt goes on or ends.
#include "CLIUPnPRequest.h"

#include <algorithm>

#include "CLIGlobalData.h"
#include "DWData.h"
#include "DWHttpBroker.h"
#include "DWHttpRequest.h"
#include "DWHttpResponse.h"
#include "DWMegaUtils.h"
#include "DWNet.h"
#include "DWStrUtils.h"

namespace {

// Every message of this attempt goes to this one channel, so its lines can be filtered together.
const DWLog::Channel& CH = DWLogCh::CLI_UPNP_REQUEST;
// The searches of one discovery, one a second.
constexpr size_t S_SEARCHES = 6;

const char* const S_SOAP_ENVELOPE_NS = "http://schemas.xmlsoap.org/soap/envelope/";
const char* const S_SOAP_ENCODING = "http://schemas.xmlsoap.org/soap/encoding/";
// The quotes are part of the SOAPAction value. The service type here is the one findControlPath
// searches for in lower case and portMappingBody names as its namespace, so the three have to
// change together.
const char* const S_ACTION = "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"";

// Builds one SOAP argument with its data type as an attribute. The value goes in verbatim, so it
// must hold no XML markup; the callers here pass digits, fixed words and the local address.
std::string argument(const char* name, const char* type, const std::string& value) {
    return std::string("<") + name + " xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"" +
           type + "\">" + value + "</" + name + ">";
}

std::string ipOf(const std::string& hostPort) {
    return hostPort.substr(0, hostPort.rfind(':'));
}

}  // namespace

// An empty clock is replaced by the system clock, because update calls _clock unconditionally. The
// global data is borrowed: update writes its flags through this pointer, so it must outlive the
// request.
CLIUPnPRequest::CLIUPnPRequest(CLIGlobalData* globalData, const std::string& localIp,
                               const std::string& gatewayIp, uint16_t port, const DWClock& clock)
    : _globalData(globalData),
      m_localIp(localIp),
      m_gatewayIp(gatewayIp),
      m_port(port),
      _clock(clock ? clock : DWSystemClock()),
      m_timer(0, S_SEARCH_INTERVAL_USEC) {
    DW_ASSERT(CH, _globalData);
}

CLIUPnPRequest::~CLIUPnPRequest() {
    // The port is null when update never ran or the open failed. A transfer still under way is
    // released by its unique_ptr.
    if (m_broadcastPort) DWNetUdpPortClose(m_broadcastPort);
}

// Both variants are SSDP searches that differ only in the target they ask for. MX lets a device
// delay its answer by up to three seconds, so an answer may come after later searches have gone
// out; _discover therefore reads the port on each pass, not just after sending.
std::string CLIUPnPRequest::searchText(bool rootDevice) {
    return std::string("M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\n") +
           (rootDevice ? "ST:upnp:rootdevice\r\n"
                       : "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n") +
           "Man:\"ssdp:discover\"\r\nMX:3\r\n\r\n";
}

std::string CLIUPnPRequest::descriptionRequest(const std::string& host, const std::string& path,
                                               bool http11) {
    if (!http11) return "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    return "GET " + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nAccept: text/xml, application/xml\r\n"
           "User-Agent: Mozilla/4.0 (compatible; UPnP/1.0; Windows NT/5.1)\r\n"
           "Connection: Keep-Alive\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n";
}

// The same port is used outside and inside: for 6881 both NewExternalPort and NewInternalPort
// carry "6881". A lease duration of 0 asks for a mapping that does not expire by itself.
std::string CLIUPnPRequest::portMappingBody(uint16_t port, const std::string& localIp) {
    const std::string decimal = std::to_string(port);
    return std::string("<?xml version=\"1.0\"?>\r\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"") +
           S_SOAP_ENVELOPE_NS + "\" SOAP-ENV:encodingStyle=\"" + S_SOAP_ENCODING + "\">" +
           "<SOAP-ENV:Body>"
           "<m:AddPortMapping xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" +
           argument("NewRemoteHost", "string", "") + argument("NewExternalPort", "ui2", decimal) +
           argument("NewProtocol", "string", "TCP") + argument("NewInternalPort", "ui2", decimal) +
           argument("NewInternalClient", "string", localIp) +
           argument("NewEnabled", "boolean", "1") +
           argument("NewPortMappingDescription", "string", S_MAPPING_DESCRIPTION) +
           argument("NewLeaseDuration", "ui4", "0") +
           "</m:AddPortMapping></SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n\r\n";
}

// M-POST declares the SOAP envelope namespace in a MAN header under the prefix 01, and the action
// header must then carry that prefix, hence "01-SOAPAction". Either branch ends just before the
// value, so S_ACTION follows both. Content-Length counts the whole body, including the line breaks
// at its end.
std::string CLIUPnPRequest::portMappingRequest(const std::string& path,
                                               const std::string& gatewayIp,
                                               const std::string& body, bool mPost) {
    std::string text = (mPost ? "M-POST " : "POST ") + path +
                       " HTTP/1.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n";
    if (mPost)
        text += std::string("MAN: \"") + S_SOAP_ENVELOPE_NS + "\"; ns=01\r\n01-SOAPAction: ";
    else
        text += "SOAPAction: ";
    return text + S_ACTION + "\r\nHost: " + gatewayIp +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool CLIUPnPRequest::findControlPath(const std::string& description, std::string& path,
                                     std::string& reason) {
    // The search runs on a lower-case copy, while the path is cut from the original at the same
    // offsets. That works only as long as DWToLower keeps the length of the text.
    const std::string lower = DWToLower(description);
    const size_t type =
        lower.find("<servicetype>urn:schemas-upnp-org:service:wanipconnection:1</servicetype>");
    if (type == std::string::npos) {
        reason = "can't find <serviceType>";
        return false;
    }
    // Going back to the start of the enclosing service element lets the control URL stand before
    // or after the service type. For <service><controlURL>/Ctl</controlURL><serviceType>... the
    // search forward from here still finds "/Ctl". The closing bracket in the pattern keeps it
    // from matching "<servicetype>".
    const size_t service = lower.rfind("<service>", type);
    if (service == std::string::npos) {
        reason = "can't find <service>";
        return false;
    }
    static const std::string S_OPEN = "<controlurl>";
    const size_t open = lower.find(S_OPEN, service);
    if (open == std::string::npos) {
        reason = "can't find <controlURL>";
        return false;
    }
    const size_t begin = open + S_OPEN.size();
    const size_t end = lower.find('<', begin);
    if (end == std::string::npos) {
        reason = "can't find </controlURL>";
        return false;
    }
    path = description.substr(begin, end - begin);
    return true;
}

// The clock is read once, so phases that run in the same call share one time. Neither URL is
// cleared once set, which means the attempt moves only forward through the phases.
bool CLIUPnPRequest::update() {
    const int64_t now = _clock();
    if (m_descriptionUrl.empty()) return _discover(now);
    if (m_controlUrl.empty()) return _describe(now);
    return _mapPort(now);
}

// ----- discovery -------------------------------------------------------------------------------

bool CLIUPnPRequest::_discover(int64_t now) {
    const std::string address = m_localIp + ":" + std::to_string(S_BROADCAST_PORT);
    if (!m_broadcastPort) {
        m_broadcastPort = DWNetUdpPortOpen(address, true);
        if (!m_broadcastPort) {
            DW_LOG_WARN(CH,
                        "Unable to open UPnP broadcast port '" + address + "', cancelling UPnP.");
            return true;
        }
        // The number of entries has to equal S_SEARCHES, since a full queue is how the code below
        // recognises the first search. The two kinds alternate, so each is sent three times.
        m_searches = {searchText(true),  searchText(false), searchText(true),
                      searchText(false), searchText(true),  searchText(false)};
        DW_LOG_INFO(CH, "Opened UPnP broadcast port to '" + address + "', searching " +
                            std::to_string(m_searches.size()) + " times for an ICD.");
        // Makes the first search go out in this same call instead of a second later.
        _expireTimer();
    }
    if (!DWNetUdpPortIsAlive(m_broadcastPort)) {
        DW_LOG_WARN(CH, "UPnP broadcast port died, stopping search.");
        return true;
    }
    // With searches at 0, 1, 2, 3, 4 and 5 seconds, the queue is empty when the timer expires at
    // about 6 seconds. The last search thus also gets its second of listening before the attempt
    // ends.
    if (m_timer.isExpired(now)) {
        if (m_searches.empty()) {
            DW_LOG_INFO(CH, "Can't find UPnP gateway.");
            return true;
        }
        // The search's first is news; the repeats, one a second, go to the trace.
        if (m_searches.size() == S_SEARCHES)
            DW_LOG_INFO(CH, "Sending UPnP broadcast");
        else
            DW_LOG_TRACE(CH, "Sending UPnP broadcast");
        const std::string& search = m_searches.front();
        DWNetUdpPortSend(m_broadcastPort, S_SSDP_ADDRESS, search.data(),
                         static_cast<int>(search.size()));
        // Must come after the send, because search refers to the front element of the queue.
        m_searches.pop_front();
        m_timer.start = now;
    }
    std::string datagram, sender;
    while (DWNetUdpPortRecv(m_broadcastPort, datagram, sender)) _onDatagram(datagram, sender);
    if (m_descriptionUrl.empty()) return false;
    return _describe(now);
}

// An answer to a search (or an announcement) is an HTTP-like head:
//   HTTP/1.1 200 OK
//   LOCATION: http://<gateway>:<port>/<description>
//   ST: ..., USN: ..., ...
void CLIUPnPRequest::_onDatagram(const std::string& datagram, const std::string& sender) {
    if (!DWEqualsI(ipOf(sender), m_gatewayIp)) {
        DW_LOG_INFO(CH, "Received UPnP broadcast response from '" + sender + "', ignoring.");
        return;
    }
    DWData answer;
    if (answer.deserialize(datagram) == 0) {
        DW_LOG_WARN(
            CH, "Unable to deserialize UPnP response from '" + sender + "', ignoring: " + datagram);
        return;
    }
    std::string location = answer.getHeader("location");
    DWTrim(location);
    if (!DWNetIsValidUrl(location)) {
        DW_LOG_WARN(CH, "Received invalid Location '" + location + "' in UPnP response from '" +
                            sender + "', ignoring.");
        return;
    }
    // Several answers may arrive in one read: the last valid one wins, as each replaces the
    // queue it filled.
    m_descriptionUrl = location;
    DW_LOG_INFO(CH, "Received UPnP description URL '" + location + "' from UPnP gateway at '" +
                        sender + "', requesting.");
    // Holds because _describe starts the first transfer, and _discover calls it only after the
    // port has been drained.
    DW_CHECK(CH, !m_transfer);
    std::string host, path;
    DWSplitUrl(location, host, path);
    m_descriptionRequests = {descriptionRequest(host, path, true),
                             descriptionRequest(host, path, false)};
}

// ----- description -----------------------------------------------------------------------------

bool CLIUPnPRequest::_describe(int64_t now) {
    if (!m_transfer) {
        if (m_descriptionRequests.empty()) {
            DW_LOG_INFO(CH, "Unable to download UPnP description, aborting.");
            return true;
        }
        DW_LOG_INFO(CH, "Attempting to download description from '" + m_descriptionUrl + "'");
        // A copy, as pop_front destroys the element. Popping before the start means each request
        // is tried once, even when its transfer cannot start; the next update then takes the
        // HTTP/1.0 form.
        const std::string request = m_descriptionRequests.front();
        m_descriptionRequests.pop_front();
        m_timer = DWTimer(now, S_DESCRIPTION_TIMEOUT_USEC);
        if (!_startTransfer(request, m_descriptionUrl)) {
            DW_LOG_INFO(CH, "Unable to get the UPnP description from '" + m_descriptionUrl +
                                "', trying again.");
            _expireTimer();
            return false;
        }
    }
    // A transfer started in this call has a fresh timer and passes. On expiry only the transfer is
    // dropped; the next update starts the remaining request or, with the queue empty, ends the
    // attempt.
    if (m_timer.isExpired(now)) {
        m_transfer.reset();
        DW_LOG_INFO(CH, "Attempt to contact UPnP ICG timed out, trying again.");
        return false;
    }
    const int state = _stepTransfer();
    if (state == 0) return false;
    const DWHttpResponse* response = m_transfer->getResponse();
    if (state > 0 && response && response->getStatusCode() == 200) {
        // Set before the description is examined, so the flag is true even when the service turns
        // out to be missing.
        _globalData->setBool(CLIGlobalData::upnpAvailable, true);
        _onDescription(response->getBody());
        // The control URL is still empty only if findControlPath failed. That ends the attempt at
        // once, even with the HTTP/1.0 request unused.
        if (m_controlUrl.empty()) return true;
        return _mapPort(now);
    }
    DW_LOG_INFO(
        CH, "Unable to get the UPnP description from '" + m_descriptionUrl + "', trying again.");
    m_transfer.reset();
    _expireTimer();
    return false;
}

// The body belongs to the response of m_transfer, so it must not be read after the reset on either
// path. The path is copied out of it first.
void CLIUPnPRequest::_onDescription(const std::string& body) {
    std::string path, reason;
    if (!findControlPath(body, path, reason)) {
        DW_LOG_INFO(CH, "Unable to add port mapping because " + reason + ", aborting.");
        m_transfer.reset();
        return;
    }
    std::string host, ignored;
    DWSplitUrl(m_descriptionUrl, host, ignored);
    // Host and path are joined with nothing between them, so the slash has to come from the path.
    m_controlUrl = "http://" + host + path;
    DW_LOG_INFO(CH, "Found port-mapping URL '" + m_controlUrl + "', attempting to add port.");
    // The mapping names the local IP it was given even when the gateway was reached otherwise.
    const DWNetTcpSocket* socket = m_transfer ? m_transfer->getSocket() : nullptr;
    if (socket) DW_CHECK(CH, DWNetTcpSocketGetLocalIpAddress(socket) == m_localIp);
    const std::string soap = portMappingBody(m_port, m_localIp);
    m_portMappingRequests = {portMappingRequest(path, m_gatewayIp, soap, false),
                             portMappingRequest(path, m_gatewayIp, soap, true)};
    // _mapPort sends a request only when there is no transfer. If the description's transfer
    // stayed, _mapPort would step that one and could take its 200 for a successful mapping.
    m_transfer.reset();
    // The five-second timer of the description may still be running; unless it is expired here,
    // _mapPort would wait it out before sending.
    _expireTimer();
}

// ----- port mapping ----------------------------------------------------------------------------

bool CLIUPnPRequest::_mapPort(int64_t now) {
    // The timer is not restarted in this phase, so after _onDescription expired it m_transfer
    // alone decides: as soon as one request has failed, the next update sends the other.
    if (!m_transfer && m_timer.isExpired(now)) {
        if (m_portMappingRequests.empty()) {
            DW_LOG_INFO(CH, "Unable to set port mapping, aborting.");
            return true;
        }
        DW_LOG_INFO(CH, "Sending add port request");
        const std::string request = m_portMappingRequests.front();
        m_portMappingRequests.pop_front();
        if (!_startTransfer(request, m_controlUrl)) {
            DW_LOG_INFO(CH, "Failed to open port due to error");
            return false;
        }
    }
    // _stepTransfer dereferences the transfer, so there must be one from here on.
    if (!m_transfer) return false;
    const int state = _stepTransfer();
    if (state == 0) return false;
    const DWHttpResponse* response = m_transfer->getResponse();
    if (state > 0 && response) {
        if (response->getStatusCode() == 200) {
            DW_LOG_INFO(CH, "Successfully opened port");
            _globalData->setBool(CLIGlobalData::upnpSucceeded, true);
            m_transfer.reset();
            return true;
        }
        DW_LOG_INFO(CH, "Failed to open port, replied '" + response->getHeaders().getStartLine() +
                            "', :" + response->getBody());
    } else {
        DW_LOG_INFO(CH, "Failed to open port due to error");
    }
    // Frees the slot for the next request: after a refused POST, the next update sends M-POST, and
    // the one after a refused M-POST finds the queue empty and ends the attempt.
    m_transfer.reset();
    return false;
}

// ----- transfers -------------------------------------------------------------------------------

bool CLIUPnPRequest::_startTransfer(const std::string& text, const std::string& url) {
    DWData head;
    // The parsed length marks where the head ends; the rest, empty for a GET, becomes the body. A
    // zero length would mean a malformed text from the builders above, hence the assertion.
    const size_t headLength = head.deserialize(text);
    DW_ASSERT(CH, headLength > 0);
    auto request = std::make_unique<DWHttpRequest>(text.substr(0, headLength));
    request->getBodyText() = text.substr(headLength);
    m_transfer = std::make_unique<DWHttpBroker>(nullptr, false);
    if (m_transfer->send(url, "", std::move(request))) return true;
    // Callers read a null m_transfer as "ready for the next request", so a failed start must not
    // leave one behind.
    m_transfer.reset();
    return false;
}

// Needs a transfer. An error takes precedence: when the broker's update returns false, finished is
// not looked at.
int CLIUPnPRequest::_stepTransfer() {
    bool finished = false;
    if (!m_transfer->update(finished, 0)) return -1;
    return finished ? 1 : 0;
}
