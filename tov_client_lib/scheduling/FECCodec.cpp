#include "FECCodec.h"

FECDataSource::~FECDataSource() = default;
FECEncoder::~FECEncoder() = default;
FECDecoder::~FECDecoder() = default;
