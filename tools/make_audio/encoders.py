"""The outside encoders, always run with the same options, so that their
output is the same on every run."""
import subprocess

TOOLS = ("sox", "lame", "twolame")


def khz(rate):
    """lame's way of naming a rate: 44.1, 48, 8."""
    return f"{rate / 1000:g}"


def lame(rate, wav, out, options):
    """An MP3 of wav by lame with options (a list) on top of the fixed ones:
    no replay-gain scan, the best of lame's fixed-cost searches (its output
    is not dithered), and the output rate stated so lame never picks a lower
    one of its own accord. For CBR and ABR lame turns its input down by 5%
    for headroom; the scale undoes that, so that every file decodes at the
    level it was made at."""
    scale = ["--scale", "1.0526316"] if "-b" in options or "--abr" in options else []
    subprocess.run(["lame", "--quiet", "--noreplaygain", "-q", "2", "--resample", khz(rate),
                    *scale, *options, wav, out], check=True)


def twolame(wav, out, options):
    """A Layer II file of wav."""
    subprocess.run(["twolame", "--quiet", *options, wav, out], check=True)


def repeat(wav, out, times, seconds):
    """wav played times over, cut to seconds."""
    subprocess.run(["sox", wav, out, "repeat", str(times), "trim", "0", str(seconds)], check=True)
