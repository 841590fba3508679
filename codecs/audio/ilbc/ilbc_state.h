#pragma once
// The start state: a segment of residual sent sample by sample after an
// all-pass filter that spreads its energy, with one scale for the segment.

// a is the synthesis filter of the sub-block the segment starts in.
void ilbc_state_construct(int scale_index, const int *index, const float *a, float *out, int len);
// a and weight point at the filters of the segment's first sub-block, the
// next sub-block's following them; state_first says whether the segment
// starts on a sub-block boundary.
void ilbc_state_search(const float *residual, const float *a, const float *weight, int len, int state_first,
                       int *scale_index, int *index);
