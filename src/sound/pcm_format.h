// PcmFormat: the shape of interleaved 16-bit PCM.
#ifndef TAMBRO_SOUND_PCM_FORMAT_H
#define TAMBRO_SOUND_PCM_FORMAT_H

namespace tambro {

struct PcmFormat {
    long rate = 0;
    int channels = 0;

    friend bool operator==(const PcmFormat &, const PcmFormat &) = default;
};

}  // namespace tambro

#endif
