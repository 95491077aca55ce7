// The verdict on a similarity score.
#ifndef FACEMATCH_VERDICT_H
#define FACEMATCH_VERDICT_H

// Similar only above 90: exactly 90, 0 and NaN are not similar.
inline bool is_similar(double faceMatch)
{
    const double similarity_threshold = 90.0;
    return faceMatch > similarity_threshold;
}

#endif
