#include "CLIAPIDownloadRequest.h"

DWJsonDictionary::KeyMap& CLIAPIDownloadRequest::_keyMap() {
    static KeyMap map;
    return map;
}

const DWJsonDictionary::StringKey CLIAPIDownloadRequest::S_URLSETID("urlsetid", _keyMap(),
                                                                    Key::S_BOTH);
const DWJsonDictionary::ObjectKey CLIAPIDownloadRequest::S_URLS("urls", _keyMap(), Key::S_BOTH);
