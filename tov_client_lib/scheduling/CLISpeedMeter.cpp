#include "CLISpeedMeter.h"

void CLISpeedMeter::update(int64_t total, int64_t nowUsec) {
    double dt = static_cast<double>(nowUsec - m_lastSampleTime) / 1000000.0;
    if (!(dt > 0.1)) return;
    if (m_lastSampleTime != 0) {
        double delta = static_cast<double>(total - m_lastByteTotal);
        if (dt < 1.5)
            m_rate = (delta + (1.5 - dt) * m_rate) / 1.5;
        else
            m_rate = delta / dt;
    }
    m_lastByteTotal = total;
    m_lastSampleTime = nowUsec;
}
