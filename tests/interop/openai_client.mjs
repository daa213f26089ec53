// Uses the engine the way another speech tool would, through the official openai client, and
// prints what it heard as one JSON line. The engine's test suite starts the engine, gives this
// script its address, a credential and the speech files, and judges the transcripts.
//
// ENGINE_BASE_URL   https://127.0.0.1:PORT/v1 (the CA is trusted through NODE_EXTRA_CA_CERTS)
// ENGINE_CREDENTIAL a long-lived engine credential, used as the API key
// SPEECH_PCM24      raw 24 kHz mono 16-bit little-endian speech, for the realtime session
// SPEECH_WAV        the same speech as a WAV file, for the upload
import fs from 'node:fs';
import OpenAI from 'openai';
import { OpenAIRealtimeWS } from 'openai/realtime/ws';

const env = process.env;
const client = new OpenAI({
  baseURL: env.ENGINE_BASE_URL,
  apiKey: env.ENGINE_CREDENTIAL,
  maxRetries: 0,
  timeout: 120_000,
});

function next(emitter, type) {
  return new Promise((resolve) => emitter.once(type, resolve));
}

// A transcription session that configures itself first, as most tools do. It registers no
// 'error' listener: an error event from the engine would end this process.
async function realtime() {
  const session = new OpenAIRealtimeWS({ intent: 'transcription' }, client);
  const types = [];
  session.on('event', (event) => types.push(event.type));
  await new Promise((resolve, reject) => {
    session.socket.once('open', resolve);
    session.socket.once('error', reject);
  });
  const updated = next(session, 'session.updated');
  session.send({
    type: 'session.update',
    session: {
      type: 'transcription',
      audio: {
        input: {
          format: { type: 'audio/pcm', rate: 24000 },
          transcription: { model: 'gpt-4o-transcribe', language: 'en' },
          turn_detection: null,
        },
      },
    },
  });
  const settings = (await updated).session;
  const deltas = [];
  session.on('conversation.item.input_audio_transcription.delta', (event) =>
    deltas.push(event.delta),
  );
  const pcm = fs.readFileSync(env.SPEECH_PCM24);
  const chunk = (24000 * 2 * 180) / 1000; // 180 ms, as a live microphone sends
  for (let at = 0; at < pcm.length; at += chunk) {
    session.send({
      type: 'input_audio_buffer.append',
      audio: pcm.subarray(at, at + chunk).toString('base64'),
    });
  }
  const completed = next(session, 'conversation.item.input_audio_transcription.completed');
  session.send({ type: 'input_audio_buffer.commit' });
  const done = await completed;
  session.close();
  return {
    transcript: done.transcript,
    deltas: deltas.join(''),
    format: settings.audio.input.format,
    types: [...new Set(types)],
  };
}

async function upload() {
  const json = await client.audio.transcriptions.create({
    file: fs.createReadStream(env.SPEECH_WAV),
    model: 'gpt-4o-transcribe',
  });
  const text = await client.audio.transcriptions.create({
    file: fs.createReadStream(env.SPEECH_WAV),
    model: 'whisper-1',
    response_format: 'text',
  });
  return { json: json.text, text };
}

const heard = { realtime: await realtime(), upload: await upload() };
process.stdout.write(JSON.stringify(heard) + '\n');
