#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs (fuzz/corpus/<Target>/) and dictionaries (fuzz/dict/).

Seeds are small real inputs in each target's input form, so that a run starts past the formats'
first checks; the dictionaries take the method, header and API names from the sources, so they
follow the code. Run it again after a change to an input form and commit what it writes:
    python3 fuzz/make_corpus.py [Target...]
(only the named targets' folders when targets are named; the dictionaries each time).
The installer seeds need openssl; every other seed is written here.
"""
import base64
import gzip
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUZZ = os.path.join(ROOT, "fuzz")
CORPUS = os.path.join(FUZZ, "corpus")
DICT = os.path.join(FUZZ, "dict")

corpus = {}


def seed(target, *inputs):
    corpus.setdefault(target, []).extend(
        i.encode("latin-1") if isinstance(i, str) else bytes(i) for i in inputs)


def crlf(text):
    return text.replace("\n", "\r\n")


def http(status, headers=(), body=""):
    head = "HTTP/1.1 %s\r\n" % status
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    return head + "\r\n" + body


def dwp(method, headers=()):
    text = "DWP/1.0 %s\r\n" % method
    for name, value in headers:
        text += "%s: %s\r\n" % (name, value)
    return text + "\r\n"


def literals(path, pattern=r'"((?:[^"\\]|\\.)*)"'):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return re.findall(pattern, f.read())


# ----- texts shared by several targets ----------------------------------------------------------

GUID = "0123456789abcdef0123456789abcdef"
NEW = [("FileId", "v"), ("FileSubId", "mv")]
OLD = [("Url", "http://fuzz.test/old"), ("CustomerId", "5"), ("CustomerID", "5")]

# NTLM type 2 (challenge) with a target name and a target info block.
def ntlm_challenge():
    name = "FUZZ".encode("utf-16-le")
    info = struct.pack("<HH", 2, len(name)) + name + struct.pack("<HH", 0, 0)
    offset = 48
    message = b"NTLMSSP\x00" + struct.pack("<I", 2)
    message += struct.pack("<HHI", len(name), len(name), offset)
    message += struct.pack("<I", 0x00028205) + b"\x01\x23\x45\x67\x89\xab\xcd\xef" + b"\x00" * 8
    message += struct.pack("<HHI", len(info), len(info), offset + len(name))
    return base64.b64encode(message + name + info).decode()


NTLM2 = ntlm_challenge()

NODE_MESSAGES = [
    dwp("AUTH_STATUS", [("IP", "203.0.113.7"), ("CN", "198.51.100.1"), ("DLStatInterval", "60"),
                        ("ThrottlingAddRemoveUSec", "1000")]),
    dwp("STAT"),
    dwp("ACK"),
    dwp("CN_CLI_SETTINGSOVERRIDE", [("LogFilter", "*,WARN+"), ("LogfileUploadPeriod", "3600")]),
    dwp("CN_CLI_EULAACK", [("Version", "3_2"), ("Timestamp", "1700000000")]),
    dwp("CN_CLI_TIME_STAMP", [("TimeStampSec", "1700000000")]),
    dwp("CN_CLI_RECONNECT"),
    dwp("CN_CLI_DOWNLOADCLIENTINI"),
    dwp("CN_CLI_LOGDATA"),
    dwp("CN_CLI_UPLOADLOGFILES"),
    dwp("CN_CLI_RESENDLOGFILES"),
    dwp("CN_CLI_JSAPI_INITIALIZE_RESPONSE",
        [("CustomerID", "5"), ("Success", "true"), ("AuthorizedJSAPIDomains", "example.org"),
         ("dw_edgeOnly", "false"), ("dw_validDomains", "example.org,shop.test"),
         ("dw_enableOpenFile", "true"), ("dw_disableChallenge", "false")]),
    dwp("CN_CLI_SEARCHRESULT2", NEW + [
        ("AddressList", GUID + "(lan:dwp:192.0.2.10:9422), " + GUID + "(lan:udp:192.0.2.11:9423)"),
        ("TokenList", "1,2"), ("Zuri", "1")]),
    dwp("CN_CLI_SEARCHRESULT", OLD + [("AddressList", "192.0.2.10:9422"), ("TokenList", "7"),
                                      ("FileSize", "4096"), ("StartTime", "0")]),
    dwp("CN_CLI_HELPCONNECT", NEW + [("User", GUID), ("Address", "192.0.2.12:9422"),
                                     ("CustomerId", "0"), ("Hash", "v"), ("FragmentId", "0")]),
    dwp("CN_CLI_MEGAHELPCONNECT", NEW + [("User", GUID), ("Address", "192.0.2.12:9423"),
                                         ("Token", "9")]),
    dwp("CN_CLI_READD", [("Serials", "1,2"), ("NumSerial", "2"), ("Region", "0"),
                         ("DelayMsec", "0")]),
    dwp("CN_CLI_ADMINDOWNLOAD", [("Url", "http://fuzz.test/admin.bin")]),
    dwp("CN_CLI_CHALLENGE", [("DNSHostName", "node.example.test,127.0.0.1")]),
    dwp("ADMIN_CLI_UPLOADLOGFILES", [("Probability", "100"), ("LinearRamp", "1")]),
    dwp("ADMIN_CLI_DOWNLOADCLIENTINI", [("Probability", "100"), ("LinearRamp", "1")]),
]

# ----- the control node, the command queues ------------------------------------------------------

for i, message in enumerate(NODE_MESSAGES):
    seed("CLIControlNodeDispatchFuzz", "\x00" + message, "\x01" + message)
seed("CLIControlNodeDispatchFuzz", "\x01" + "".join(NODE_MESSAGES))

LOCAL_COMMANDS = [
    "PAUSE\r\nUrl: http://fuzz.test/new\r\n\r\n",
    "DOWNLOAD\r\nUrl: http://fuzz.test/new\r\nCustomerId: 0\r\n\r\n",
    "DOWNLOAD_ABORT\r\nUrl: http://fuzz.test/old\r\nCustomerId: 5\r\n\r\n",
    "ADDALLFILES\r\nAddReason: Connected\r\n\r\n",
    "REMOVEALLFILES\r\n\r\n",
    "REMOVEFILE\r\nUrl: http://fuzz.test/old\r\nCustomerId: 5\r\n\r\n",
    "NOTFOUND\r\nUrl: http://fuzz.test/old\r\n\r\n",
    "CONNECTED\r\n\r\n",
    "TRY_COMPLETE\r\nUrl: http://fuzz.test/new\r\n\r\n",
    "GO_SIMPLE\r\nUrl: http://fuzz.test/new\r\n\r\n",
]
for text in LOCAL_COMMANDS + NODE_MESSAGES:
    seed("CLIDownloadCommandsFuzz", "\x00" + text, "\x01" + text)
seed("CLIDownloadCommandsFuzz", "\x01" + "\x00".join(LOCAL_COMMANDS + NODE_MESSAGES))

# The framing target: one byte (key, chunk), then messages; with the key the parts split at NUL.
for message in NODE_MESSAGES[:6]:
    seed("CLIControlPlaneConnectionFuzz", "\x00" + message, "\x07" + message)
seed("CLIControlPlaneConnectionFuzz", "\x01" + "\x00".join(NODE_MESSAGES[:4]),
     "\x00" + dwp("STAT", [("Content-Length", "5")]) + "hello" + dwp("ACK"),
     # A negative length before more text: read whole or a byte at a time, one head, then a reset.
     base64.b64decode(
         "AERXUC8xLjAgQ05fQ0xNX0VVLzEuMCBDTl9DTElfAAAAAAAAAAAAAAAAAAAAb246IDZfMg0KVFQNCkNvbnRl"
         "bnQtTGVuZ3RoOi02DQoNCmhlbGxvRFdQLzEuMCBBQ0sHRFdQLzEuMCBBQ0sNP2h0dHA6Ly9mdXp6LnRlc3Qv"
         "bmV3ZWdpb25tZXN0DQoNCg=="))

seed("CLISearchResultFuzz",
     "\x00" + "192.0.2.10:9422,192.0.2.11:9422\n1,2\n4096\n0",
     "\x01" + "192.0.2.10:9423\n65535\n4096\n1700000000",
     "\x03" + "192.0.2.10:9423,[2001:db8::1]:9423\n1,70000\n4096\n0",
     "\x0c" + "192.0.2.10:9422\n7\n4096\n0",
     "\x18" + "192.0.2.10:9422\n1\n-1\n99999999999",
     "\x21" + "192.0.2.10:9423\n3\n4096\n0")

seed("CLIReaddFuzz",
     "aaaa\nbbbb\n1,2,3\n3\n0\n0\n0\nv\n" + GUID + "\n192.0.2.12:9422\n9\n0",
     "aaaa\naaaa\n\n0\n1\n100\n5\naaaa\n" + GUID + "\n192.0.2.12:9422\n\n1\x03")

# The inbound handshake: a start byte, then (length, bytes) pieces.
def pieces(*parts):
    out = b""
    for part in parts:
        part = part.encode("latin-1")
        while part:
            out += bytes([min(len(part), 255)]) + part[:255]
            part = part[255:]
    return out


CONNECT = dwp("CLI_CLI_CONNECT", [("Guid", GUID), ("Url", "http://fuzz.test/new"),
                                  ("FileId", "v"), ("FileSubId", "mv"), ("CustomerId", "0")])
GETDATA = dwp("CLI_CLI_GETDATA", [("offset", "0"), ("length", "1024")])
for start in range(4):
    seed("CLIUnauthenticatedPeerFuzz", bytes([start]) + pieces(CONNECT, GETDATA),
         bytes([start]) + pieces(CONNECT[:10], CONNECT[10:], GETDATA))
seed("CLIUnauthenticatedPeerFuzz", b"\x00" + pieces(dwp("CLI_CLI_HELPCONNECT", [("Guid", GUID)])),
     b"\x00" + pieces(dwp("STUN_CLI_FIREWALLPING", [("guid", GUID)])))

# ----- HTTP: the broker, the content host, the upgrade check ------------------------------------

SEP = "~~~\n"
OK = http("200 OK", [("Content-Length", "5")], "hello")
seed("DWHttpBrokerFuzz",
     "\x00" + OK,
     "\x00" + http("200 OK", [("Transfer-Encoding", "chunked")], "5\r\nhello\r\n0\r\n\r\n"),
     "\x00" + http("200 OK", [("Content-Encoding", "gzip"), ("Connection", "close")],
                   gzip.compress(b"hello").decode("latin-1")),
     "\x04" + http("302 Found", [("Location", "/next"), ("Content-Length", "0")]) + SEP + OK,
     "\x04" + http("301 Moved", [("Location", "http://127.0.0.1:@PORT@/other"),
                                 ("Content-Length", "0")]) + SEP + OK,
     "\x01" + OK,
     "\x09" + http("407 Proxy Authentication Required",
                   [("Proxy-Authenticate", "Basic realm=\"fuzz\""), ("Content-Length", "0")]) +
     SEP + OK,
     "\x09" + http("407 Proxy Authentication Required",
                   [("Proxy-Authenticate", "NTLM"), ("Content-Length", "0")]) + SEP +
     http("407 Proxy Authentication Required",
          [("Proxy-Authenticate", "NTLM " + NTLM2), ("Content-Length", "0")]) + SEP + OK,
     "\x02" + http("200 Connection established"),
     "\x0a" + http("407 Proxy Authentication Required",
                   [("Proxy-Authenticate", "NTLM"), ("Content-Length", "0")]) + SEP +
     http("407 Proxy Authentication Required",
          [("Proxy-Authenticate", "NTLM " + NTLM2), ("Content-Length", "0")]) + SEP +
     http("200 Connection established"),
     "\x02" + http("403 Forbidden", [("Content-Length", "0")]),
     b"\x03" + b"\x00\x5a\x00\x50\x7f\x00\x00\x01" + (SEP + OK).encode(),
     b"\x03" + b"\x00\x5b\x00\x00\x00\x00\x00\x00",
     "\x30" + http("200 OK", [("Content-Length", "2"), ("Connection", "keep-alive")], "ok") +
     SEP + OK,
     "\x10" + http("100 Continue") + OK)

for flags in ("\x00", "\x01"):
    later = struct.pack("<q", 60 * 1000000).decode("latin-1")
    seed("CLIValidDomainsFuzz",
         flags + later + http("200 OK", [("Cache-Control", "max-age=300"), ("Content-Length", "0")]),
         flags + later + http("200 OK", [("Cache-Control", "no-store, max-age=60"),
                                         ("X-Skyloom-Hash-Block-Size", "1000"),
                                         ("X-Skyloom-Max-Connections", "3"),
                                         ("X-Skyloom-Open-File", "true"),
                                         ("X-Skyloom-Serve-File", "0"),
                                         ("X-Skyloom-Delete-File", "1"),
                                         ("X-Skyloom-SupportInfo-Name", "Help"),
                                         ("X-Skyloom-SupportInfo-Url", "https://shop.test/help"),
                                         ("Content-Length", "0")]),
         flags + later + http("200 OK", [("Cache-Control", "max-age=9223372036854775807"),
                                         ("X-Skyloom-Hash-Block-Size", "9223372036854775807"),
                                         ("Content-Length", "0")]),
         flags + later + http("302 Found", [("Location", "http://x.test/"),
                                            ("Content-Length", "0")]),
         flags + later + http("403 Forbidden", [("Content-Length", "0")]),
         flags + later + http("400 Bad Request", [("Content-Length", "0")]))

INI = crlf("[Settings]\nClientBinId=fuzz-2\nComponentVersion=3.2.0.1\n"
           "InstallerUrl=https://config.example.test/installer.bin\n")
seed("CLIUpgradeAnswerFuzz",
     http("200 OK", [("Content-Length", str(len(INI)))], INI),
     http("200 OK", [("Content-Length", str(len(INI))),
                     ("Content-MD5", base64.b64encode(hashlib.md5(INI.encode()).digest()).decode())],
          INI),
     http("200 OK", [("Content-MD5", "AAAAAAAAAAAAAAAAAAAAAA==")], crlf("ClientBinId=x\n")),
     http("200 OK", [], crlf("ComponentVersion=1.2.3.4.5.6\nClientBinId=fuzz-3\n")),
     http("404 Not Found", [("Content-Length", "0")]))

seed("DWSystemFetchHeadFuzz",
     http("200 OK", [("Content-Length", "12")], "body"),
     http("302 Found", [("Location", "/next")]),
     http("200 OK", [("Transfer-Encoding", "chunked")]),
     "HTTP/1.0 404 Not Found\r\n\r\n")

seed("DWHttpResponseFuzz",
     "\x00\x07" + OK,
     "\x00\x03" + http("206 Partial Content", [("Content-Range", "bytes 0-4/10"),
                                               ("Content-Length", "5")], "hello"),
     "\x00\x05" + http("200 OK", [("Transfer-Encoding", "chunked")], "3\r\nabc\r\n0\r\n\r\n"),
     "\x04\x01" + http("407 Proxy Authentication Required", [("Proxy-Authenticate", "NTLM")]))

seed("DWHttpAuthenticationFuzz",
     "\x01" + "NTLM\nBasic realm=\"fuzz\"",
     "\x00" + "Basic realm=x\nDigest realm=y",
     "\x01" + "Negotiate\nNTLM " + NTLM2)

NTLM2_BYTES = base64.b64decode(NTLM2)
seed("DWHttpAuthenticationNtlmFuzz", b"\x01" + NTLM2_BYTES, b"\x03" + NTLM2_BYTES,
     b"\x05" + NTLM2_BYTES[12:],
     b"\x00" + b"NTLMSSP\x00\x01\x00\x00\x00" + struct.pack("<I", 0x00088207) + b"\x00" * 16)

seed("CLIHttpSourceFuzz",
     "\x00" + http("200 OK", [("Content-Length", "4096")]),
     "\x01" + http("206 Partial Content", [("Content-Range", "bytes 0-1023/4096"),
                                           ("Content-Length", "1024")]) + "\x00bytes 0-1023/4096",
     "\x02" + http("416 Range Not Satisfiable", [("Content-Range", "bytes */4096")]))

seed("CLIFileHeadsFuzz",
     "\x00" + "\n4096\nv\nmv\nsig\nhash\n0-1023\n\nHelp\nhttps://shop.test/help\nmax-age=60\n"
     "Thu, 01 Jan 2026 00:00:00 GMT",
     "\x1b" + "bytes 0-1023/4096\n1024\n\n\n\n\n\n\n\n\n\n")

seed("CLICacheRequestRangeFuzz", "bytes=0-99", "bytes=100-", "bytes=-50", "bytes=0-0,5-9")
seed("CLIXCacheFuzz", "HIT from edge.example.test", "1.2.3.4", "MISS")
seed("CLILogUploaderClListFuzz", "log1.example.test,log2.example.test", "a,,b")
seed("LogferryClListFuzz", "log1.example.test,log2.example.test", "a,,b")
seed("LogferryIniValueFuzz", crlf("[Settings]\nLogfileUploadURL=https://logs.example.test/up\n"))
seed("CPInterfaceVersionFuzz", crlf("VersionForUserDisplay=3.2\nClientBinId=fuzz-2\n"))
seed("CLIConfigFuzz", "\x00" + crlf("[Settings]\nCNHostList=cn1.example.test:443\nmaxSources=7\n"),
     "\x03" + crlf("LogFilterString=*,INFO+\nEnableVevedu=true\n5.maxSources=3\n"))

# ----- the local interface -------------------------------------------------------------------------

API_CALLS = [
    "function=ping",
    "function=getClientAttributes&requestID=1",
    "function=getFileAttributes&url=http%3A%2F%2Fcdn.example.org%2Fa.bin&cid=5",
    "function=downloadFile&url=http%3A%2F%2Fcdn.example.org%2Fb.bin&cid=5&background=1",
    "function=serveFile&url=http%3A%2F%2Fcdn.example.org%2Fa.bin&cid=5",
    "function=downloadFile&url=http%3A%2F%2Fcdn.example.org%2Fc.bin&cid=5&saveas=1&"
    "maxspeed=100&targetspeed=50&sequential=1&checkcontentmd5=1&peerboost=1",
    "function=openFile&url=http%3A%2F%2Fcdn.example.org%2Fa.bin&cid=5",
    "function=pauseFile&url=http%3A%2F%2Fcdn.example.org%2Fa.bin&cid=5",
    "function=deleteFile&url=http%3A%2F%2Fcdn.example.org%2Fa.bin&cid=5",
    "function=deleteFileEx&url=http%3A%2F%2Fcdn.example.org%2Fa.bin&cid=5&removing=1",
    "function=setFileAttribute&url=http%3A%2F%2Fcdn.example.org%2Fa.bin&cid=5&name=dontshare&value=1",
    "function=updateUserSettings&cid=5&uploadratio=2&uploaddisabled=0",
    "function=control&cid=5&controlfunction=reportconnectivity&guid=" + GUID,
    "function=control&cid=5&controlfunction=reportconnectivity&value=yes&guid=" + GUID,
    "function=uninstall&cid=5&uninstalltype=singleuser&removing=1",
    "function=promptEULA&cid=5",
    "function=createUrlSet&cid=5&url=http%3A%2F%2Fcdn.example.org%2Fa.bin",
    "function=getPerformanceAttributes&cid=5",
    "function=flashGetDWKey&cid=5",
    "function=crossDomain",
    "function=checkForLegacyRollback&cid=5",
    "function=registerUrl&cid=5&url=http%3A%2F%2Fcdn.example.org%2Fa.bin&guid=" + GUID,
]
HEADERS = "Host: 127.0.0.1:9421\r\nOrigin: http://example.org\r\nReferer: http://example.org/p"
for call in API_CALLS:
    seed("CLIAPIRequestFuzz", "\x00" + call + "\x00" + HEADERS,
         "\x01" + call + "\x00" + HEADERS + "\r\nX-Skyloom-Local-Key: fuzzkey\x00cb(*)")
# Calls of no customer, with the local key (the agent's own pages), on the plug-in ports, and in
# sequences where a call acts on what an earlier one made (requests part at 0x1e + a port byte).
KEY = HEADERS + "\r\nX-Skyloom-Local-Key: fuzzkey"
URL = "url=http%3A%2F%2Fcdn.example.org%2Fa.bin"
MORE_CALLS = [
    "function=promptEnableUploads&cid=5",
    "function=getEulaSelectionStatus&cid=5",
    "function=getEnableUploadsSelectionStatus&cid=5",
    "function=getUrlSet&cid=5&urlSetId=1",
    "function=closeUrlSet&cid=5&urlSetId=1",
    "function=runPeriodicTasks&cid=5",
    "function=getPathSelectionStatus&cid=5&urlSetId=1",
    "function=getFileAttributes&" + URL + "&cid=0",
    "function=openFile&" + URL,
    "function=serveFile&" + URL + "&cid=0",
    "function=downloadFile&url=http%3A%2F%2Fcdn.example.org%2Fd.bin&cid=0",
    "function=downloadFile&url=http%3A%2F%2Fcdn.example.org%2Fe.bin&cid=5&originurl="
    "http%3A%2F%2Forigin.example.org%2Fe.bin&originonly=1&delayhttp=1&autopause=1&"
    "cookiestring=a%3Db&basicauth=dTpw&queryauth=x%3Dy&usecontentdisposition=1&noretry=1&"
    "contenthashtype=md5&expectedcontenthash=00112233445566778899aabbccddeeff&apiversion=2",
    "function=downloadFile&" + URL + "&cid=5&resumeurl=http%3A%2F%2Fcdn.example.org%2Fa.bin&"
    "resumefilename=a.bin&resetdownload=1&wait=1&complete=1&path=%2Ftmp%2Fa.bin",
    "function=downloadFile&" + URL + "&cid=5&useCustomerOrigin=true",
    "function=registerUrl&cid=5&" + URL + "&resetdownload=1&urlSetId=1",
    "function=deleteFile&" + URL + "&cid=5&keepphysicalfileondelete=1",
    "function=deleteFileEx&" + URL + "&cid=5&removing=0",
    "function=setFileAttribute&" + URL + "&cid=5&name=peerratio&value=3",
    "function=setFileAttribute&" + URL + "&cid=5&name=targetspeed&value=10",
    "function=updateUserSettings&cid=5&maxdownloadrate=100&maxuploadrate=50&uploadratio=1",
    "function=uninstall&cid=5&uninstalltype=allusers",
    "function=control&cid=5&controlfunction=other&guid=" + GUID,
    "function=control&cid=5&controlfunction=reportconnectivity&guid=zz",
    "function=checkForLegacyRollback&cid=5&installcustcode=7",
    "function=ping&cid=5&requestID=7&wrapper=cb%28%2A%29%3B",
    "function=getClientAttributes&cid=5&flashkey=k&dwkey=k",
]
for call in MORE_CALLS:
    seed("CLIAPIRequestFuzz", "\x00" + call + "\x00" + HEADERS, "\x00" + call + "\x00" + KEY)
# The same with the optional functions off (bit 2), the EULA accepted (bit 3) and the control
# node connected (bit 4).
for call in API_CALLS + MORE_CALLS:
    seed("CLIAPIRequestFuzz", "\x08" + call + "\x00" + KEY, "\x1c" + call + "\x00" + KEY)
for call in API_CALLS + MORE_CALLS:
    seed("CLIAPIRequestFuzz", "\x04" + call + "\x00" + HEADERS + "\r\nUser-Agent: Downloader (null)")
for byte in ("\x00", "\x10"):
    for call in ("getFileAttributes&" + URL, "downloadFile&" + URL, "ping", "createUrlSet&" + URL):
        seed("CLIAPIRequestFuzz", byte + "function=" + call + "&cid=6\x00" + HEADERS)
seed("CLIAPIRequestFuzz", "\x00function=registerUrl&cid=5&" + URL + "&urlSetId=1&maxspeed=10&"
     "targetspeed=5&sequential=1&originurl=http%3A%2F%2Forigin.example.org%2Fa.bin&originonly=1&"
     "delayhttp=1&peerboost=1&checkcontentmd5=1&usecontentdisposition=1&noretry=1\x00" + KEY)
for port, call in ((1, "flashGetPolicyFile"), (1, "flashGetDWKey"), (2, "flashAuthenticate")):
    for extra in ("&cid=5", "&cid=5&flashkey=fuzzkey&dwkey=fuzzkey", "&cid=0"):
        seed("CLIAPIRequestFuzz", chr(port) + "function=" + call + extra + "\x00" + HEADERS)
for calls in (
        ["function=createUrlSet&cid=5&" + URL, "function=getUrlSet&cid=5&urlSetId=1",
         "function=registerUrl&cid=5&" + URL + "&urlSetId=1",
         "function=getPathSelectionStatus&cid=5&urlSetId=1", "function=closeUrlSet&cid=5&urlSetId=1"],
        ["function=downloadFile&url=http%3A%2F%2Fcdn.example.org%2Ff.bin&cid=5",
         "function=getFileAttributes&url=http%3A%2F%2Fcdn.example.org%2Ff.bin&cid=5",
         "function=pauseFile&url=http%3A%2F%2Fcdn.example.org%2Ff.bin&cid=5",
         "function=setFileAttribute&url=http%3A%2F%2Fcdn.example.org%2Ff.bin&cid=5&name=dontshare"
         "&value=0", "function=deleteFile&url=http%3A%2F%2Fcdn.example.org%2Ff.bin&cid=5"],
        ["function=promptEULA&cid=5", "function=getEulaSelectionStatus&cid=5",
         "function=promptEnableUploads&cid=5", "function=getEnableUploadsSelectionStatus&cid=5"]):
    seed("CLIAPIRequestFuzz", "\x00" + "\x1e\x00".join(c + "\x00" + KEY for c in calls))
for call in API_CALLS[:8]:
    seed("CLILocalhostConnectionFuzz", "GET /api?" + call + " HTTP/1.1\r\n" + HEADERS + "\r\n\r\n")
seed("CLILocalhostConnectionFuzz", "<policy-file-request/>\x00")
seed("CLILocalhostPipelineFuzz", "\x00/api?function=ping\n\n/api?function=getClientAttributes\n",
     "\x01\n\n\n")
seed("CLIAPIRequestDownloadFuzz", "url=http://cdn.example.org/a.bin\ncid=5\nbackground=1",
     "url=http://cdn.example.org/b.bin\ncid=5\nname=dontshare\nvalue=1")
seed("CLIAPIRequestUrlSetsFuzz", "function=createUrlSet\nurl=http://cdn.example.org/a.bin",
     "function=registerUrl\nurl=http://cdn.example.org/a.bin\nurlSetId=1")

seed("DWMegaUtilsFuzz",
     "\x00GET /api?function=ping&url=http%3A%2F%2Fexample.com%2F HTTP/1.1",
     "\x01" + GUID + "(lan:udp:192.0.2.1:9423)", "\x02http://www.example.com/a?b=c")
seed("CLIPeerTextFuzz", GUID + "(TCP4:192.0.2.1:9422)", GUID + "(lan:udp:192.0.2.1:9423)")

# Cookies: a URL byte, then Set-Cookie values (the public suffix check for co.uk among them).
seed("CLICookieJarFuzz",
     "\x02" + "a=1; Domain=co.uk; Path=/",
     "\x02" + "b=2; Domain=a.co.uk; Max-Age=3600",
     "\x00" + "c=3; Domain=a.b; Path=/dir; Secure; HttpOnly",
     "\x01" + "d=4; Domain=.a.b; Expires=Thu, 01 Jan 2037 00:00:00 GMT",
     "\x00" + "e=5; Domain=b",
     "\x03" + "f=6",
     "\x08" + "g=7; Domain=w.a.b",
     "\x00" + '{"cookies":[{"name":"n","value":"v","domain":"a.b","path":"/","max-age":60}]}',
     "\x00" + "Set-Cookie: s=1; Domain=a.b; Path=/\r\nSet-Cookie: t=2; Max-Age=60\r\n"
     "Content-Length: 0",
     "\x02" + "Set-Cookie: u=3; Domain=co.uk\r\nSet-Cookie: v=4; Domain=a.co.uk; Secure")
# The Domain check under a public suffix, several values into one jar (0x1e + a URL byte each),
# the stored section as the jar writes it, and a suffix list of the input's own (bit 4).
seed("CLICookieJarFuzz",
     "\x02" + "a=1; Domain=.co.uk; Path=/",
     "\x02" + "b=2; Domain=.a.co.uk; Max-Age=3600; Version=1; Comment=c",
     "\x00" + "c=3; Domain=.a.b; Path=/dir; Secure; x=4; Domain=.w.a.b; Path=/",
     "\x01" + 'd="q"; Expires=Thu, 01 Jan 1970 00:00:00 GMT',
     "\x00" + "e=5; Path=/other",
     "\x00" + "=6; ; Secure",
     "\x00" + "Domain=.a.b",
     "\x00" + "f=\r7",
     "\x00" + "g=7; Max-Age=",
     "\x08" + "h=8; Path=/dir/file.bin",
     "\x00" + "i=1; Max-Age=60\x1e\x01j=2; Domain=.a.b; Secure\x1e\x02k=3; Domain=.a.co.uk\x1e"
     "\x04l=4\x1e\x03m=5",
     "\x00" + "n=1\x1e\x00n=2; Path=/dir\x1e\x08n=3\x1e\x00n=4; Max-Age=0",
     "\x12" + "a=1; Domain=.co.uk\x1e// comment\nexample\nuk\n*.co.uk\n!a.co.uk\n",
     "\x10" + "c=3; Domain=.a.b\x1e\x00d=4; Domain=.w.a.b\x1eb\n*.b\n!a.b\n",
     "\x10" + "c=3\x1e",
     "\x20" + "a=1\x1e\x00b=2\x1e\x00c=3; Path=/dir\x1e\x00a=4",
     "\x40" + "a=1\x1e\x00b=",
     "\x00" + "a=1\x1e\x10https://u:p@Sub.Example.ORG:8443/x/y/z?q=1#f\nb=2; Domain=.example.org; "
     "Path=/x\x1e\x10http://[::1]:80/\nc=3\x1e\x10http://192.168.0.1/\nd=4\x1e\x10"
     "http://.lead.dot/\ne=5\x1e\x10ftp:/\nf=6\x1e\x10http://sub.example.org/x/y\ng=7; "
     "Path=/x/y; Max-Age=10",
     # Heads with bodies of each framing, the cookies among their fields.
     "\x00" + "Set-Cookie: a=1; Domain=.a.b\r\nContent-Length: 4\r\n\r\nabcd",
     "\x00" + "Set-Cookie: a=1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0",
     "\x00" + "Set-Cookie: a=1\r\nConnection: close\r\n\r\nbody",
     "\x01" + "Set-Cookie: a=1\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
     % len(gzip.compress(b"hello", mtime=0)) + gzip.compress(b"hello", mtime=0).decode("latin-1"),
     "\x01" + "Set-Cookie: a=1\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
     "%x\r\n" % len(gzip.compress(b"hi", mtime=0)) + gzip.compress(b"hi", mtime=0).decode("latin-1")
     + "\r\n0",
     "\x00" + "Set-Cookie: a=1\r\nContent-Length: 10\r\nContent-Length: 4\r\n\r\nab",
     "\x00" + "a=1; Expires=Thursday, 01-Jan-37 00:00:00 GMT",
     "\x00" + "a=1; Expires=Thu Jan  1 00:00:00 2037",
     "\x00" + "a=1; Expires=Thu, 01-Jan-2037 00:00:00 GMT",
     "\x00" + "a=1; Expires=Sun, 31 Dec 2099 23:59:59 GMT; Max-Age=4294967295",
     "\x00" + "a=1; Expires=Feb 30 2037",
     "\x00" + "Set-Cookie: a=1; Expires=Thu Jan  1 00:00:00 2037\r\nSet-Cookie: b=2; Path=/dir\r\n"
     "Set-Cookie: c=3; Domain=.a.b; Max-Age=5\r\nSet-Cookie: d=\r\nSet-Cookie: ; x",
     "\x00" + "a=1; Version=\"1\"; Comment=\"x y\"; Path=\"/dir\"",
     "\x80" + "HTTP/1.0 304 Not Modified\r\nSet-Cookie: a=1\r\nContent-Length: 3",
     "\x80" + "HTTP/1.1 204 No Content\r\nSet-Cookie: a=1; Domain=.a.b\r\nConnection: keep-alive",
     "\x80" + "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nSet-Cookie: a=1",
     "\x81" + "HTTP/1.0 302 Found\r\nLocation: /next\r\nSet-Cookie: b=2; Secure",
     "\x80" + "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Connection: close\r\n"
     "Set-Cookie: c=3\r\nTransfer-Encoding: gzip, chunked",
     "\x00" + '{"a.b":{"k":{"name":"n","value":"dwprot1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",'
     '"domain":"a.b","path":"/","expires":99999999999}},".a.b":{"k2":{"name":"o","value":"dwprot1:",'
     '"domain":".a.b","path":"/dir","exact-path-match-only":true}},"w.a.b":{}}',
     "\x00" + '{"a.b":{"n|/|a.b":{"name":"n","value":"v","domain":"a.b","path":"/",'
     '"expires":99999999999,"secure":true,"exact-path-match-only":false,"max-age":60,"version":1,"comment":"c"}},'
     '"x.a.b":{"m":{"name":"m","value":"w","domain":"x.a.b","path":"/"}},"10.1":{"k":{"name":"k",'
     '"value":"z","domain":"10.1","path":"/"}},"h":[1]}')

# ----- data formats ------------------------------------------------------------------------------

seed("DWJsonFuzz", '{"a":[1,2.5,-3e4,true,false,null,"x\\u00e9"],"b":{}}', "[]", '"\\ud83d\\ude00"')
seed("DWDataFuzz", dwp("CLI_CLI_GETDATA", [("offset", "0"), ("length", "10")]),
     "GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\nX: 2\r\n\r\n")
seed("DWStrUtilsFuzz", "a%20b+c", "aGVsbG8=", "caf\xc3\xa9")
seed("DWLogFilterFuzz", "*,INFO+", "CLI_DOWNLOAD_MANAGER,TRACE+;*,WARN+", "")
seed("DWNetPacFuzz", "PROXY proxy.example.test:8080; DIRECT", "SOCKS 127.0.0.1:1080", "DIRECT")
seed("DWStunFuzz", "DWP/2.0 STUN_CLI_MAPPEDADDRESS\r\nAddress: 192.0.2.1:9423\r\n\r\n")

# Proxy detection: a first byte for the reader, then a dhclient lease file, a networkd lease, a
# host name and resolv.conf, or an answer of NetworkManager's built from bytes.
WPAD = "http://wpad.corp.example/wpad.dat"
seed("DWProxyAutoDetectFuzz",
     "\x00lease {\n  interface \"eth0\";\n  option wpad \"http://old/wpad.dat\";\n}\n"
     "lease {\n  interface \"eth0\";\n  option unknown-252 \"" + WPAD + "\\000\";\n"
     "  option domain-name \"corp.example\";\n}\n",
     "\x00lease {\n  option unknown-252 " + ":".join("%02x" % ord(c) for c in WPAD) + ";\n}\n",
     "\x01# This is private data. Do not parse.\nADDRESS=192.0.2.5\nOPTION_252=" +
     WPAD.encode().hex() + "00\n",
     "\x02host.corp.example.co.uk\x00domain corp.example\nsearch b.example. Net.Example\n",
     # Options with an integer entry before "wpad"; one path; three paths.
     b"\x03\x00\x02\x02\x06domain\x05\x00\x00\x00\x01" + bytes([len(WPAD)]) + WPAD.encode(),
     b"\x03\x00\x02\x01\x08\x02\x06\x02abc\x01\x01",
     b"\x03\x01\x02\x02a\x01b\x00",
     b"\x03\x02\x03\x01\x00a\x02\x01\x00b\x00")

# The /proc readers: a first byte for counters, the monitor's two samples or the process table,
# then the files split at NUL (stat, diskstats, disks, vmstat, net/snmp; status and image link).
STAT = "cpu  %d 0 50 %d 10 0 0 0 0 0\ncpu0 100 0 50 1000 10 0 0 0 0 0\nintr 1 2\n"
DISKS = ("   8       0 sda %d 0 800 40 50 0 400 %d 0 60 70 0 0 0 0\n"
         "   8       1 sda1 90 0 700 35 45 0 350 25 0 50 60 0 0 0 0\n"
         "   7       0 loop0 1 0 2 3 4 0 5 6 0 7 8\n")
SNMP = ("Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors\nUdp: %d 1 0 9 0\n"
        "Tcp: RtoAlgorithm MaxConn ActiveOpens InSegs OutSegs RetransSegs AttemptFails\n"
        "Tcp: 1 -1 3 %d 40 2 1\n")
def counters(n):
    return "\x00".join([STAT % (100 * n, 1000 * n), DISKS % (100 * n, 30 * n), "sda\nloop0x",
                        "pgfault 9\npswpin %d\npswpout %d\n" % (5 * n, 7 * n), SNMP % (10 * n, 50 * n)])
STATUS = "Name:\tbash\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t%d\nPid:\t%d\nPPid:\t1\n" \
         "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n"
seed("DWProcFilesFuzz", "\x00" + counters(1), "\x01" + counters(1) + "\x00" + counters(2),
     "\x02" + "\x00".join([STATUS % (4242, 4242), "/usr/bin/bash (deleted)",
                           STATUS % (4242, 4243), ""]),
     "\x02" + "\x00".join([STATUS % (4242, 4242), "", STATUS % (4243, 4243), "/opt/a/agent"]))
seed("DWPersistentDataFuzz", "\x00" + '{"globalData":{"guid":"' + GUID + '"},"fileCollection":{}}',
     "\x01{}")
seed("CLILegacySharedDataFuzz", crlf("[globalData]\nguid=" + GUID + "\nproxy_proxyauth=secret\n"))
seed("CLIIntegrityFileFuzz", struct.pack("<q", 4096) + b"\x00" * 20,
     struct.pack("<q", 2 << 20) + b"DWMD" + b"\x11" * 40)
seed("CLIUPnPDescriptionFuzz",
     "<root><device><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
     "WANIPConnection:1</serviceType><controlURL>/ctl/IPConn</controlURL></service>"
     "</serviceList></device></root>")
seed("CLIUPnPSsdpAnswerFuzz", crlf("HTTP/1.1 200 OK\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\n"
                                   "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\n\n"))
seed("UIPromptRequestFuzz", "GET /prompt?type=resume HTTP/1.1\r\nx-skyloom-file: a.bin\r\n\r\n")
seed("UISaveAsMsgFuzz", '{"urls":{"http://cdn.example.org/a.bin":{"saveas":"a.bin"}}}')
seed("ZVReplyFuzz", '{"result":0,"value":"x"}', '{"error":5}')
seed("ZVResponseFuzz", http("200 OK", [("Content-Length", "2")], "{}"))

# gzip: whole streams, a concatenated one, a stream with a name and a comment, one truncated.
stored = gzip.compress(b"")
seed("DWNetUngzipFuzz", gzip.compress(b"hello, world\n" * 20), stored,
     gzip.compress(bytes(range(256)) * 4, compresslevel=1),
     gzip.compress(b"a") + gzip.compress(b"b"),
     b"\x1f\x8b\x08\x18" + b"\x00" * 6 + b"name\x00comment\x00" +
     gzip.compress(b"named")[10:],
     gzip.compress(b"truncated stream" * 10)[:-6])

# Files on disk: one selector byte, then the file.
INTERNET = "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Internet Settings"
HIVE = ("# registry hive\nK\t" + INTERNET + "\nV\t" + INTERNET + "\tProxyEnable\t1\n" +
        "V\t" + INTERNET + "\tProxyServer\thttp=127.0.0.1:3128;socks=127.0.0.1:1080\n" +
        "V\t" + INTERNET + "\tAutoConfigURL\thttp://wpad.example.test/proxy.pac\n")
seed("CLIStoredFilesFuzz",
     "\x00" + HIVE,
     "\x00" + "V\t" + INTERNET + "\tProxyEnable\t1\nV\t" + INTERNET + "\tProxyServer\t" +
     "127.0.0.1:3128\nX\tdamaged line\n",
     "\x01" + "# user settings\nUploadsPausedUntil=-1\npeeruploadratio=2\nother=x\n",
     "\x02" + GUID + "\n", "\x02" + "NOT-A-GUID",
     "\x03" + "// comment\ncom\nco.uk\n*.ck\n!www.ck\n",
     "\x04" + 'XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOCUMENTS_DIR="/srv/docs"\n'
     'XDG_DOWNLOAD_DIR="$HOME/../x"\n',
     "\x05" + base64.b64encode(bytes(range(32))).decode() + "\n", "\x05short",
     "\x06" + "user:pass:word", "\x06" + base64.b64encode(b"u:p").decode(),
     "\x07" + "0" * 184, "\x07" + "0" * 192, "\x07" + "0123456789abcdef" * 12,
     "\x08" + "3_2\r\n4_1\n", "\x08" + "not-a-version\r5_0_x")
seed("SetupStoredFilesFuzz",
     "\x00" + crlf("testHost=probe.example.test\nsomething=else\n"),
     "\x01" + crlf("[Settings]\nVersionForUserDisplay=3.2\nClientBinId=fuzz-2\n"),
     "\x02" + "/opt/skyloom/bin/agent\n/usr/share/applications/dashmere.desktop\n"
     "/tmp/../etc/passwd\nrelative/path\n")

# ----- binary inputs: a seed per mode byte, the values after it zero ----------------------------

for target in ("CLIBlockSenderFuzz", "CLIContigutronFuzz", "CLITcpSenderFuzz", "CLIMegaPortFuzz",
               "CLIStunFuzz", "FECDecoderFuzz", "CLIDriftwingSourceFuzz", "CLIVeveduSourceFuzz",
               "CLIFileFecFuzz", "CLITCPSourceFuzz", "CLIPersistentConnectionPoolFuzz",
               "CLIDwpSourceFuzz"):
    for mode in range(4):
        seed(target, bytes([mode]) + bytes(48), bytes([mode, 0xff, 0x10]) + bytes(range(64)))
seed("CLIDwpSourceFuzz", b"\x00\x40" + dwp("CLI_CLI_DATA", [("offset", "0"), ("length", "4")])
     .encode() + b"abcd")
seed("CLITCPSourceFuzz", b"\x10" + crlf("HTTP/1.1 200 OK\nContent-Length: 3\n\nabc").encode())


def installer_seeds():
    """The target's own signed file (its fixed publisher), its signature alone, flips of it, and
    a file signed with openssl by another key (a valid signature, not the publisher's)."""
    with open(os.path.join(FUZZ, "CLIInstallerSignatureFuzz.cpp"), encoding="utf-8") as f:
        text = f.read()
    block = text[text.index("S_SIGNATURE ="):text.index(";", text.index("S_SIGNATURE ="))]
    signature = bytes.fromhex("".join(re.findall(r'"([0-9a-f]*)"', block)))

    def trailer(program, sig):
        return program + sig + b"ZVSG" + struct.pack(">I", len(sig))

    program = b"installer\n"
    seed("CLIInstallerSignatureFuzz", b"\x00" + trailer(program, signature), b"\x01" + signature,
         b"\x02\x00\x00\x00", b"\x02\x05\x00\x01", b"\x02\x40\x00\x80",
         b"\x00" + trailer(b"other program\n", signature), b"\x00" + program)
    if not shutil.which("openssl"):
        print("make_corpus: no openssl, the installer seed of another key is left out")
        return
    with tempfile.TemporaryDirectory() as work:
        key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
        content, out = os.path.join(work, "program"), os.path.join(work, "sig.der")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "36500", "-subj", "/CN=other-publisher"],
                       check=True, capture_output=True)
        with open(content, "wb") as f:
            f.write(program)
        subprocess.run(["openssl", "cms", "-sign", "-binary", "-in", content, "-signer", cert,
                        "-inkey", key, "-outform", "DER", "-out", out, "-md", "sha256"],
                       check=True, capture_output=True)
        with open(out, "rb") as f:
            other = f.read()
        seed("CLIInstallerSignatureFuzz", b"\x00" + trailer(program, other), b"\x01" + other)


installer_seeds()

# The administration console: each command of its help, words ending at NUL.
ADMIN_COMMANDS = [[], ["help"], ["info", "http://cdn.example.org/a.bin"],
                  ["info", "5", "http://cdn.example.org/a.bin"],
                  ["download", "5", "http://cdn.example.org/a.bin", "/tmp/a.bin"],
                  ["download", "http://cdn.example.org/a.bin", "/tmp/a.bin"],
                  ["pause", "5", "http://cdn.example.org/a.bin"],
                  ["delete", "http://cdn.example.org/a.bin"], ["install"], ["uninstall", "-force"],
                  ["start"], ["stop"], ["clearcache"]]
seed("AgentAdminWordsFuzz", *["\x00".join(words) for words in ADMIN_COMMANDS])

# ----- dictionaries ------------------------------------------------------------------------------


def quote(word):
    out = ""
    for c in word.encode("latin-1"):
        out += chr(c) if 32 <= c < 127 and c not in (34, 92) else "\\x%02x" % c
    return '"' + out + '"'


def write_dict(name, words):
    words = sorted({w for w in words if w and len(w) <= 64})
    with open(os.path.join(DICT, name + ".dict"), "w", encoding="latin-1") as f:
        f.write("# Written by fuzz/make_corpus.py from the sources; run it again after a change.\n")
        for word in words:
            f.write(quote(word) + "\n")


# The method texts live in the two vocabulary headers; the peer protocol's is read for its named
# constants only, as its comments quote whole messages. The command queue's rows name the rest.
control = literals("tov_libdw/foundation/DWControlPlaneProtocol.h")
control += literals("tov_client_lib/sources/CLIProtocol.h", r'constexpr char \w+\[\] = "([^"]*)"')
control += literals("tov_client_lib/sources/CLIProtocol.cpp")
control += literals("tov_client_lib/engine/CLIDownloadManager_Commands.cpp", r'\{"([A-Z_]+)", M::')
control += ["DWP/1.0 ", "DWP/2.0 ", "\r\n", "\r\n\r\n", ": ", "lan:dwp:", "lan:udp:", "fw:udp",
            "(TCP4:", GUID, "http://fuzz.test/new", "http://fuzz.test/old", "v", "mv", "~~~\n",
            "DISCONNECT", "RECONNECT", "EULASTATUS", "DOWNLOADCLIENTINI", "DLSTAT"]

api = re.findall(r'F::\w+\("(\w+)"', open(
    os.path.join(ROOT, "tov_client_lib/localhost/CLIAPIRequest.cpp")).read())
api += re.findall(r'P::\w+\("(\w+)"', open(
    os.path.join(ROOT, "tov_client_lib/localhost/CLIAPIRequest.cpp")).read())
api = [w for w in api] + [w + "=" for w in api] + ["function=", "&", "=", "%20", "%00", "/api?",
                                                   "http%3A%2F%2Fcdn.example.org%2Fa.bin",
                                                   "Origin: ", "Referer: ", "X-Skyloom-Local-Key: ",
                                                   "Host: ", "\r\n", "wrapper=", "true", "false",
                                                   "dontshare", "peerratio", "-1", "2147483648"]
api += ["\x1e\x00", "\x1e\x01", "\x1e\x02", "cid=5&", "cid=0&", "fuzzkey", GUID, "reportconnectivity",
        "singleuser", "allusers", "cb(*)", "urlSetId=1&", "Origin: http://example.org",
        "http%3A%2F%2Fcdn.example.org%2F", "X-Skyloom-Local-Key: fuzzkey"]

headers = ["HTTP/1.1 ", "HTTP/1.0 ", " 200 OK", " 206 Partial Content", " 301 Moved",
           " 302 Found", " 303 See Other", " 307 Temporary Redirect", " 308 Permanent Redirect",
           " 304 Not Modified", " 400 Bad Request", " 403 Forbidden", " 404 Not Found",
           " 407 Proxy Authentication Required", " 416 Range Not Satisfiable", "\r\n", "\r\n\r\n",
           "Content-Length: ", "Transfer-Encoding: chunked", "Content-Encoding: gzip",
           "Content-Encoding: deflate", "Content-Range: bytes ", "Location: ", "/next",
           "http://127.0.0.1:@PORT@/", "Connection: close", "Connection: keep-alive",
           "Proxy-Authenticate: ", "WWW-Authenticate: ", "NTLM", "NTLM " + NTLM2, "Basic realm=",
           "Negotiate", "Cache-Control: ", "max-age=", "no-store", "no-cache", "Content-MD5: ",
           "Set-Cookie: ", "Date: ", "Last-Modified: ", "ETag: ", "X-Cache: ", "~~~\n",
           "0\r\n\r\n", "\x00\x5a", "\x00\x5b"]
# Cookie attributes, the jar's stored members and suffix list rules.
headers += ["; ", "Domain=.", "Domain=", "Path=/", "Max-Age=", "Expires=", "Version=", "Comment=",
            "Secure", "HttpOnly", "\x1e\x00", "\x1e\x01", "\x1e\x02", ".a.b", ".co.uk", "*.", "!",
            "// ", '"name":', '"value":', '"domain":', '"path":', '"expires":', '"max-age":',
            '"secure":', '"exact-path-match-only":', "Thu, 01 Jan 2037 00:00:00 GMT"]
headers += literals("tov_client_lib/localhost/CLIValidDomains.cpp", r'"(X-Skyloom-[A-Za-z-]+)"')
headers += [h + ": " for h in literals("tov_client_lib/localhost/CLIValidDomains.cpp",
                                       r'"(X-Skyloom-[A-Za-z-]+)"')]
headers += [w + "=" for w in re.findall(r"CLI_CONFIG_KEY\w*\([A-Za-z]+, (\w+)", open(
    os.path.join(ROOT, "tov_client_lib/core/CLIConfigKeys.inc")).read())]

if __name__ == "__main__":
    named = sys.argv[1:]
    if any(name not in corpus for name in named):
        sys.exit(__doc__)
    if not named:
        shutil.rmtree(CORPUS, ignore_errors=True)
    os.makedirs(DICT, exist_ok=True)
    for target, inputs in sorted(corpus.items()):
        if named and target not in named:
            continue
        folder = os.path.join(CORPUS, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for data in inputs:
            name = hashlib.sha1(data).hexdigest()[:16]
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    write_dict("controlplane", control)
    write_dict("api", api)
    write_dict("http", headers)
    print("make_corpus: %d targets, %d inputs" % (len(corpus), sum(map(len, corpus.values()))))
