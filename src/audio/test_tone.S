/* The sound test's chime (test_tone.wav, made by make_test_tone.py), built into the program. */
    .section .rodata
    .global orvek_test_tone_wav
    .global orvek_test_tone_wav_end
    .balign 16
orvek_test_tone_wav:
    .incbin ORVEK_TEST_TONE_FILE
orvek_test_tone_wav_end:
    .section .note.GNU-stack,"",@progbits
