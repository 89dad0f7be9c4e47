"""The demo's tune and every audio test fixture, made from synthesized
signals. The outputs are committed, so every step is deterministic: no
dither, no replay-gain analysis, tags written here, fixed seeds.

    wav          16-bit PCM files, the way into the encoders
    tones        test tones: sine segments
    instruments  the tune's voices
    tune         the tune's score and mix
    encoders     lame, twolame and sox, always with the same options
    loops        loops encoded as if they had always run on
    layer1       a Layer I writer, since no encoder here has one
    tags         ID3v2, ID3v1 and APEv2 tags
    mpeg         MPEG audio frame headers and the encoder's Info header
    examine      what a file holds, checked against what it was made to be
    fixtures     the test fixtures and their README
    main         the command line of tools/make-audio
"""
