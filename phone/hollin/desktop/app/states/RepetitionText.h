#pragma once
// A meeting's repetition rule in one sentence of the user's language, put
// together from how often, an optional pattern of days or months, and an
// optional end.

#include <QString>
#include <cstdint>
#include <vector>

#include "phone/hollin/desktop/app/states/ConferenceRepetition.h"

// The positions of the set bits, lowest first. Masks come from the core's
// JSON as signed numbers; they are walked as unsigned 64-bit values so that
// a negative one ends like any other.
std::vector<int> setBitIndices(uint64_t mask);

QString repeatFrequencyText(int64_t interval, ConferenceRepetition::Frequency frequency);
QString repetitionString(const ConferenceRepetition &rule);
