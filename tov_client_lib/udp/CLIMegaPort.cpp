#include "CLIMegaPort.h"

CLIMegaSocket::~CLIMegaSocket() = default;

// A connection that keeps no receive queue or feedback has nothing to hand out.
bool CLIMegaSocket::recv(std::string&, int&) {
    return false;
}

bool CLIMegaSocket::takeFeedback(std::vector<SendFeedback>&) {
    return false;
}
CLIMegaPort::~CLIMegaPort() = default;
