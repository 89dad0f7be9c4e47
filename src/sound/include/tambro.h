/*
 * tambro.h: the tambro sound library.
 *
 * tambro plays MPEG audio files (Layer I, II and III; MPEG 1, 2 and 2.5)
 * through the system's sound output: the desktop's sound server where there
 * is one (PipeWire in its own protocol, or a server of the PulseAudio
 * protocol), else the sound card directly (ALSA). It has four calls and no callbacks.
 *
 * Glossary
 *   sample   a loaded sound file, named by a positive handle.
 *   streamed a sample decoded while it plays: constant memory, and loading
 *            costs the same for a short or a long file.
 *   preloaded a sample decoded whole into memory by TAMBRO_Sample_LoadFile.
 *   voice    the one sound that is playing. A TAMBRO_Sample_Play while a
 *            voice plays replaces it: the old sound stops at once and the new
 *            one starts; sounds are never mixed.
 *
 * Use
 *
 *     TAMBRO_Init(0);
 *     int32_t tune = TAMBRO_Sample_LoadFile("tune.mp3", 1, 0);
 *     TAMBRO_Sample_Play(tune, 0, 0, 1);      // loops on its own thread
 *     ...                                     // the caller's own work
 *     TAMBRO_Free();                          // silence, at once
 *
 * Results
 *   Every call returns a 32-bit integer: negative values are errors from
 *   enum tambro_error, zero or positive values are success. A failed call
 *   changes nothing, and every call is safe after any earlier failure: after
 *   a failed TAMBRO_Init the other calls return TAMBRO_ERR_STATE and do
 *   nothing, so a program that does not test results still runs, silently.
 *
 * Threads
 *   The calls may be made from any thread; they are serialised by one lock
 *   inside the library. Sound is written on a thread of the library's own,
 *   which blocks every asynchronous signal and has an alternate signal stack,
 *   so that a fault handler installed with SA_ONSTACK can still report a
 *   stack overflow there. The library writes nothing to standard output or
 *   standard error and keeps the libraries beneath it quiet; it never
 *   changes signal dispositions or the terminal, and does not fork. One
 *   line escapes: libmpg123 prints "Truncating stereo boundary to sideband
 *   limit." for a malformed Layer II frame whose joint-stereo bound lies
 *   beyond its subbands.
 *
 * Linking
 *   pkg-config --cflags --libs tambro, or find_package(tambro) and the
 *   target tambro::tambro in CMake.
 */
#ifndef TAMBRO_H
#define TAMBRO_H

#include <stdint.h>

/* On Windows the four calls live in tambro.dll and are bound through its
   import library when the program loads. */
#if defined(_WIN32)
#if defined(TAMBRO_BUILDING_LIBRARY)
#define TAMBRO_API __declspec(dllexport)
#else
#define TAMBRO_API __declspec(dllimport)
#endif
#elif defined(TAMBRO_BUILDING_LIBRARY)
#define TAMBRO_API __attribute__((visibility("default")))
#else
#define TAMBRO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error results. Each call lists the ones it can return. */
enum tambro_error {
    TAMBRO_OK = 0,             /* success */
    TAMBRO_ERR_ARGUMENT = -1,  /* an argument outside its documented range, or a NULL name */
    TAMBRO_ERR_STATE = -2,     /* the library is not initialised (no TAMBRO_Init, a failed
                                  one, or after TAMBRO_Free), or TAMBRO_Init twice */
    TAMBRO_ERR_DEVICE = -3,    /* no sound output could be opened or started */
    TAMBRO_ERR_FILE = -4,      /* the file cannot be opened or read, or is not a regular file */
    TAMBRO_ERR_FORMAT = -5,    /* the file holds no MPEG audio that can be decoded */
    TAMBRO_ERR_HANDLE = -6,    /* no sample has that handle */
    TAMBRO_ERR_NO_MEMORY = -7, /* out of memory, or TAMBRO_MAX_SAMPLES samples already loaded */
    TAMBRO_ERR_THREAD = -8     /* the playback thread could not be started */
};

/* How many samples may be loaded at once, between TAMBRO_Init and TAMBRO_Free. */
#define TAMBRO_MAX_SAMPLES 256

/* Quietest gain that TAMBRO_Sample_Play accepts, in decibels. */
#define TAMBRO_MIN_GAIN_DB (-120)

/*
 * TAMBRO_Init: opens the sound output and readies the library.
 *
 *   device  0, the system's default output. No other value is defined yet.
 *
 * The output is tried in this order: a PipeWire daemon in its own protocol,
 * then a sound server of the PulseAudio protocol (PulseAudio, or PipeWire's
 * service for its clients), then, when no server takes the connection,
 * ALSA's default device. A server named in PULSE_SERVER is the one the user
 * asked for: the PulseAudio protocol is then tried first. Without a PipeWire
 * daemon listening, its try costs a failed connect(). A server is never
 * started on the caller's behalf. Init returns within a few milliseconds once a sound server has
 * taken the connection, whether it answers or hangs: one that does not
 * answer is waited for as for a server that went away (below), and Init
 * succeeds with it (sound starts once it answers; ALSA is not tried). Only
 * a connection that nothing takes nor refuses (a TCP server whose host
 * does not answer) holds it, half a second at most, before ALSA is tried.
 * With the sound server, the library's thread starts here. On the
 * PulseAudio protocol the server keeps a few seconds of sound queued while
 * one plays, so that the process can stall for a moment without a gap
 * being heard; PipeWire's graph takes a cycle at a time from two seconds
 * that the library keeps, so there a stall of the library's thread is not
 * heard, but one of the whole process is heard as a gap.
 * On Windows the output is the default render endpoint, through WASAPI in
 * shared mode, and TAMBRO_ERR_DEVICE means there is none; the caller's COM
 * state is left as it was. Init waits a tenth of a second at most for the
 * endpoint: one that has not answered by then is waited for as one that
 * went away, and Init succeeds (sound starts once it answers). When the
 * user chooses another default output, the sound moves there, as the
 * system's own players do.
 *
 * Returns TAMBRO_OK; TAMBRO_ERR_ARGUMENT for another device;
 * TAMBRO_ERR_STATE if already initialised; TAMBRO_ERR_DEVICE when no output
 * answers; TAMBRO_ERR_THREAD when the library's thread cannot be started;
 * TAMBRO_ERR_NO_MEMORY.
 * Threads: any; after a TAMBRO_Free it may be called again.
 */
TAMBRO_API int32_t TAMBRO_Init(int32_t device);

/*
 * TAMBRO_Sample_LoadFile: opens and checks an MPEG audio file.
 *
 *   name      the file's path, as given to open(2): a name without a
 *             directory part is found in the working directory. It must be
 *             a regular file holding MPEG audio; ID3v1, ID3v2 and APE tags
 *             are skipped, however large (their pictures are not read),
 *             and so is whatever is not audio between and after frames.
 *   streamed  1: the file stays open and is decoded while it plays; the
 *             memory used does not grow with the file's length.
 *             0: the file is decoded whole into memory now and closed.
 *   flags     reserved, must be 0.
 *
 * Encoder delay and padding recorded in the file are removed, so a sample
 * played with loop 1 repeats without a gap, sample for sample.
 *
 * Returns a positive sample handle, valid until TAMBRO_Free; or
 * TAMBRO_ERR_ARGUMENT (NULL name, streamed not 0 or 1, flags not 0),
 * TAMBRO_ERR_STATE, TAMBRO_ERR_FILE, TAMBRO_ERR_FORMAT,
 * TAMBRO_ERR_NO_MEMORY.
 * Threads: any. A streamed load reads only the file's first frames; a
 * preloaded load takes as long as decoding the whole file.
 */
TAMBRO_API int32_t TAMBRO_Sample_LoadFile(const char *name, int32_t streamed, int32_t flags);

/*
 * TAMBRO_Sample_Play: starts a sample playing, replacing any sound that is
 * playing.
 *
 *   sample    a handle from TAMBRO_Sample_LoadFile.
 *   start_ms  where to start, in milliseconds from the sound's beginning,
 *             0 or more. A start at or past the end plays nothing with
 *             loop 0 and starts at the next repeat with loop 1.
 *   gain_db   0 plays the sound at its recorded level; a negative value,
 *             down to TAMBRO_MIN_GAIN_DB, plays it that many decibels
 *             quieter. Positive values are refused: they would clip.
 *   loop      0 plays the sound once; 1 repeats it from its beginning,
 *             seamlessly, until TAMBRO_Free or the next Play.
 *
 * Returns at once, with TAMBRO_OK: within 50 ms whatever the output does
 * (a server that hangs, a device that blocks), since it waits only for the
 * library's thread to finish a block of decoding, never for the output.
 * The sound goes on on the library's thread with no further call, until
 * its end, the next Play or TAMBRO_Free.
 * Errors: TAMBRO_ERR_ARGUMENT, TAMBRO_ERR_STATE, TAMBRO_ERR_HANDLE,
 * TAMBRO_ERR_THREAD.
 *
 * The output may go away while a sound plays: the sound server restarted,
 * the stream killed, the only sink or device removed. The sound is kept,
 * with where it had got to, and the library waits, printing nothing and
 * using no CPU to speak of, until an output answers again; then the sound
 * goes on within half a second, from within half a second of where it was
 * last heard. A Play during the wait replaces the sound that waits, and
 * TAMBRO_Free ends the wait at once. A silent output (a suspended sink, a
 * server that hangs) is waited for the same way. Nothing of this is
 * reported.
 *
 * A loop rides over what the file holds besides audio: junk after the last
 * frame ends a pass, not the sound, and the next pass follows with no gap;
 * a damaged stretch inside is left out, with at worst a fraction of a
 * second of the sound around it. A streamed file written to while it
 * plays gives the sound as it was up to the library's next read of it,
 * then from the next pass on the file as it is then, from its start; a
 * file that then decodes to nothing, or to another rate or channel count,
 * ends the sound, quietly.
 *
 * On the sound server, the sound shows in a volume mixer under the
 * program's own name and the file's title tag (its file name when it has
 * none), with the role "music", so that the desktop's policies for music
 * (quieter during a call, say) apply.
 * Threads: any.
 */
TAMBRO_API int32_t TAMBRO_Sample_Play(int32_t sample, int32_t start_ms, int32_t gain_db, int32_t loop);

/*
 * TAMBRO_Free: stops the sound at once and shuts the library down.
 *
 * Audio queued at the output is dropped, not played out, without waiting
 * for the sound server to answer; the library's thread is ended (within the bound below); every
 * sample is released and its handle becomes invalid; the output is closed.
 * Returns within 250 ms whatever the output does: a library thread held in
 * a call to the output (a device that blocks) is waited for 200 ms at
 * most, then let go; it finishes that call and ends by itself, touching
 * nothing of the caller's, and the process's end never waits for it.
 *
 * Returns TAMBRO_OK; TAMBRO_ERR_STATE, with no effect, when the library was
 * not initialised (so a second TAMBRO_Free is harmless).
 * Threads: any.
 */
TAMBRO_API int32_t TAMBRO_Free(void);

#ifdef __cplusplus
}
#endif

#endif /* TAMBRO_H */
