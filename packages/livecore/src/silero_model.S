/* The Silero v5 voice-activity model, built into the executable. ORVEK_SILERO_MODEL names the file. */
#ifndef ORVEK_SILERO_MODEL
#error "ORVEK_SILERO_MODEL must name the model file"
#endif

  .section .rodata.orvek_silero_model, "a", @progbits
  .balign 64
  .globl orvek_silero_vad_v5_onnx
  .type orvek_silero_vad_v5_onnx, @object
orvek_silero_vad_v5_onnx:
  .incbin ORVEK_SILERO_MODEL
  .globl orvek_silero_vad_v5_onnx_end
  .type orvek_silero_vad_v5_onnx_end, @object
orvek_silero_vad_v5_onnx_end:
  .byte 0
  .section .note.GNU-stack, "", @progbits
