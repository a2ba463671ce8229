#include "CLIMegaPort.h"

CLIMegaSocket::~CLIMegaSocket() = default;
CLIMegaPort::~CLIMegaPort() = default;
