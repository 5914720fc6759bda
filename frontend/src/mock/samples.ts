// Sample data of the browser-mode backend.
import type { MeetingDetail, ModelInfo, PresetFile, UtteranceRow } from '../lib/coreTypes';

/** Times as the history store writes them: UTC RFC 3339 with the offset +00:00. */
export function isoTime(ms: number): string {
  return new Date(ms).toISOString().replace('Z', '+00:00');
}

const hour = 3600 * 1000;

export const mockSummary = [
  'Goal: agree the terms of the seed extension',
  'Agreed: the term sheet goes out on Friday',
  'Open: board seat for the lead investor',
].join('\n');

function utterance(
  id: number,
  ord: number,
  channel: 'mic' | 'speaker',
  tStartMs: number,
  tEndMs: number,
  original: string,
  translation: string,
): UtteranceRow {
  return { id, ord, channel, tStartMs, tEndMs, original, translation, speaker: '', speakerName: '' };
}

export function sampleMeetings(now: number): MeetingDetail[] {
  return [
    {
      id: 'mock-1',
      startedAt: isoTime(now - 3 * hour),
      endedAt: isoTime(now - 2.7 * hour),
      durationSec: 1085,
      langs: { source: 'en', target: 'ru' },
      presetName: 'Investor call',
      summary: mockSummary,
      firstLine: 'Goal: agree the terms of the seed extension',
      utterances: [
        utterance(1, 1, 'speaker', 0, 4200, 'How long is your runway after this round?', 'Насколько вам хватит денег после этого раунда?'),
        utterance(2, 2, 'mic', 4800, 9100, 'Twenty-two months at the planned burn.', 'Двадцать два месяца при запланированных расходах.'),
        utterance(3, 3, 'speaker', 9900, 14300, 'Who else is joining the round?', 'Кто ещё участвует в раунде?'),
        utterance(4, 4, 'mic', 14900, 16800, 'One fund and two angels so far.', 'Пока один фонд и два бизнес-ангела.'),
      ],
      suggestions: [
        {
          id: 11,
          utteranceId: 1,
          textTarget: 'About twenty-two months, with hiring spread over the first year.',
          textNative: 'Около двадцати двух месяцев, найм распределён на первый год.',
          accepted: true,
        },
        {
          id: 12,
          utteranceId: 3,
          textTarget: 'A soft commitment from one fund, and two angels following on.',
          textNative: 'Предварительное согласие одного фонда и два ангела следом.',
          accepted: false,
        },
      ],
    },
    {
      id: 'mock-2',
      startedAt: isoTime(now - 27 * hour),
      endedAt: isoTime(now - 26.5 * hour),
      durationSec: 1720,
      langs: { source: '', target: 'ru' },
      presetName: 'Sales demo',
      summary: '',
      firstLine: 'Let me share my screen and show the dashboard.',
      utterances: [
        utterance(21, 1, 'mic', 0, 3800, 'Let me share my screen and show the dashboard.', 'Давайте я покажу экран и дашборд.'),
        utterance(22, 2, 'speaker', 4500, 9000, 'Does it integrate with our CRM?', 'Это интегрируется с нашей CRM?'),
      ],
      suggestions: [
        {
          id: 23,
          utteranceId: 22,
          textTarget: 'Yes — there is a ready connector, and setup takes about an hour.',
          textNative: 'Да — есть готовый коннектор, настройка занимает около часа.',
          accepted: false,
        },
      ],
    },
    {
      id: 'mock-3',
      startedAt: isoTime(now - 72 * hour),
      endedAt: isoTime(now - 71.8 * hour),
      durationSec: 640,
      langs: { source: 'de', target: 'ru' },
      presetName: '',
      summary: '',
      firstLine: 'Können wir die Lieferung auf März verschieben?',
      utterances: [
        utterance(31, 1, 'speaker', 0, 3500, 'Können wir die Lieferung auf März verschieben?', 'Можем ли мы перенести поставку на март?'),
      ],
      suggestions: [],
    },
  ];
}

export function sampleFiles(): PresetFile[] {
  return [
    { id: 'f-ready', filename: 'financial_model.pdf', mime: 'application/pdf', size: 842113, status: 'ready' },
    { id: 'f-processing', filename: 'pricing_2026.csv', mime: 'text/csv', size: 18402, status: 'processing' },
    {
      id: 'f-failed',
      filename: 'scanned_contract.pdf',
      mime: 'application/pdf',
      size: 3201884,
      status: 'failed',
      reason: 'No text layer — the PDF looks scanned. Run OCR and upload again.',
    },
  ];
}

export function sampleModels(): ModelInfo[] {
  return [
    {
      id: 'large-v3-turbo-q5_0',
      name: 'Whisper large-v3-turbo (q5_0)',
      sizeBytes: 574041195,
      downloaded: false,
      path: '/mock/models/ggml-large-v3-turbo-q5_0.bin',
    },
    {
      id: 'small-q5_1',
      name: 'Whisper small (q5_1)',
      sizeBytes: 190085487,
      downloaded: true,
      path: '/mock/models/ggml-small-q5_1.bin',
    },
  ];
}

export const audioDevices = {
  inputs: [
    { id: 'mock-mic-builtin', name: 'Built-in microphone', isDefault: true },
    { id: 'mock-mic-headset', name: 'Headset microphone' },
  ],
  outputs: [
    { id: 'mock-out-headset', name: 'Headset', isDefault: true },
    { id: 'mock-out-speakers', name: 'Built-in speakers' },
  ],
};

export const diagnosticsText = [
  'app: 0.1.3 (debug)',
  'system: Linux, x86_64',
  'session: stopped',
  'languages: counterpart auto -> you ru',
  'features: transcript on, translation on, prompter on, prompterAuto on, recording on',
  'speech recognition: auto (cloud)',
  'context preset in use: no',
  'usage statistics: on',
  'microphone: system default',
  'permissions: microphone granted, system audio granted',
  'recent errors: none',
  'log: not available (browser preview)',
].join('\n');

export const soundTestSentence = {
  text: 'Thanks for joining — let us start with a quick round of introductions.',
  translation: 'Спасибо, что присоединились, — начнём с короткого знакомства.',
};

export const suggestionTexts = {
  manual: (hint: string) => ({
    target: `Sure — on that point: ${hint}. Happy to walk you through the details right after this.`,
    native: `Конечно — по этому пункту: ${hint}. С радостью разберу детали сразу после этого.`,
  }),
  offer: {
    target: 'Good question. Would it help if I went one level deeper into how that works for you?',
    native: 'Хороший вопрос. Хотите, я подробнее расскажу, как это будет работать у вас?',
  },
  shorter: { target: 'In short: yes, and we can start next week.', native: 'Коротко: да, и начать можем на следующей неделе.' },
  longerTail: {
    target: ' I can send a one-page summary with the numbers after the call.',
    native: ' После звонка могу прислать одностраничную сводку с цифрами.',
  },
  alt: {
    target: 'Let me put it another way: the plan is funded, and the next milestone is in March.',
    native: 'Скажу иначе: план профинансирован, а следующая веха — в марте.',
  },
};
