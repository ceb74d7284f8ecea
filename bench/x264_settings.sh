# Sourced by bench/record_vs_ffmpeg.sh, bench/quality.sh and bench/sizes.sh: the recorder's x264
# settings for a frame size and rate. Keep in step with x264Speed() and x264Ladder() in
# media/linux/video_writer.cpp and the average bit rate of recorder/video/recorder.cpp.

# The preset and the extra x264 options ("-" for none).
x264_speed() { # width height fps
    local rate=$(($1 * $2 * $3))
    if ((rate <= 1920 * 1080 * 30)); then
        echo "veryfast -"
    elif ((rate <= 1920 * 1080 * 60)); then
        echo "superfast -"
    else
        echo "ultrafast 8x8dct=1"
    fi
}

# The faster settings the writer steps to on a machine too slow for the preset, one a line
# ("preset params"), as x264Ladder in media/linux/video_writer.cpp.
x264_steps() { # width height fps
    local preset
    read -r preset _ <<<"$(x264_speed "$@")"
    [[ $preset == veryfast ]] && echo "superfast -"
    [[ $preset != ultrafast ]] && echo "superfast subme=0:partitions=none:aq-mode=0"
    return 0
}

# The average bit rate: 8 bits a pixel a second, within 2 to 24 Mbit/s.
recorder_bitrate() { # width height
    local rate=$(($1 * $2 * 8))
    ((rate < 2000000)) && rate=2000000
    ((rate > 24000000)) && rate=24000000
    echo "$rate"
}

# The steps a recorder took, from its diagnostic log (PELLORI_LOG): "TIME s with SETTINGS", ";"
# between them; nothing when it took none.
encoder_steps() { # log
    grep -o 'x264 restarts at .*' "$1" | sed 's/x264 restarts at //' | paste -sd';' || true
}
