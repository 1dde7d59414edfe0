// Generic items: nested generic types, many type parameters, inherent and
// trait impls on local types, references, slices, arrays, tuples, raw
// pointers and function pointers, and const generics of every integer width,
// bool and char.
#![allow(dead_code, clippy::all)]

use std::collections::{BTreeMap, HashMap};
use std::fmt::Debug;
use std::hint::black_box;
use std::marker::PhantomData;

pub struct Wrapper<T>(pub T);

pub struct Pair<A, B> {
    pub a: A,
    pub b: B,
}

pub struct Many<A, B, C, D, E, F>(PhantomData<(A, B, C, D, E, F)>);

pub struct Arr<const N: usize>;

pub struct Lifetimed<'a, T>(pub &'a T);

pub mod outer {
    pub mod inner {
        pub struct Deep<T, const K: u32>(pub T);

        impl<T: Copy, const K: u32> Deep<T, K> {
            #[inline(never)]
            pub fn k(&self) -> u32 {
                std::hint::black_box(K)
            }
        }
    }
}

pub trait Describe {
    fn describe(&self) -> usize;
    #[inline(never)]
    fn describe_twice(&self) -> usize {
        black_box(self.describe() * 2)
    }
}

pub trait Named<T> {
    fn named(&self, t: T) -> usize;
}

// ---- inherent impls ------------------------------------------------------

impl<T> Wrapper<T> {
    #[inline(never)]
    pub fn get(&self) -> &T {
        black_box(&self.0)
    }

    #[inline(never)]
    pub fn map<U, F: FnOnce(T) -> U>(self, f: F) -> Wrapper<U> {
        Wrapper(black_box(f(self.0)))
    }
}

impl Wrapper<&'static str> {
    #[inline(never)]
    pub fn str_len(&self) -> usize {
        black_box(self.0.len())
    }
}

impl<A: Clone, B: Clone> Pair<A, B> {
    #[inline(never)]
    pub fn swap(&self) -> Pair<B, A> {
        black_box(Pair { a: self.b.clone(), b: self.a.clone() })
    }
}

impl<T: Copy> Pair<T, [T; 2]> {
    #[inline(never)]
    pub fn first(&self) -> T {
        black_box(self.b[0])
    }
}

impl Arr<4> {
    #[inline(never)]
    pub fn four() -> usize {
        black_box(4)
    }
}

impl<const N: usize> Arr<N> {
    #[inline(never)]
    pub fn len(&self) -> usize {
        black_box(N)
    }
}

impl<'a, T: Debug> Lifetimed<'a, T> {
    #[inline(never)]
    pub fn show(&self) -> String {
        black_box(format!("{:?}", self.0))
    }
}

impl<A, B, C, D, E, F> Many<A, B, C, D, E, F> {
    #[inline(never)]
    pub fn sizes() -> usize {
        use std::mem::size_of;
        black_box(
            size_of::<A>() + size_of::<B>() + size_of::<C>() + size_of::<D>() + size_of::<E>()
                + size_of::<F>(),
        )
    }
}

// ---- trait impls ---------------------------------------------------------

impl Describe for u8 {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(*self as usize)
    }
}

impl Describe for str {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(self.len())
    }
}

impl<T: Describe + ?Sized> Describe for &T {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box((**self).describe() + 1)
    }
}

impl<T: Describe + ?Sized> Describe for &mut T {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box((**self).describe() + 2)
    }
}

impl<T: Describe> Describe for [T] {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(self.iter().map(|t| t.describe()).sum())
    }
}

impl Describe for [u8; 4] {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(self[3] as usize)
    }
}

impl<T: Describe, const N: usize> Named<[T; N]> for u32 {
    #[inline(never)]
    fn named(&self, t: [T; N]) -> usize {
        black_box(N + t.len())
    }
}

impl<A: Describe, B: Describe> Describe for (A, B) {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(self.0.describe() + self.1.describe())
    }
}

impl Describe for (u8, i64, char) {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(self.2 as usize)
    }
}

impl Describe for () {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(0)
    }
}

impl<T> Describe for *const T {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(*self as usize)
    }
}

impl<T> Describe for *mut T {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(*self as usize)
    }
}

impl Describe for fn(u8) -> u8 {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(self(1) as usize)
    }
}

impl<T: Describe> Describe for Wrapper<T> {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(self.0.describe())
    }
}

impl<T: Describe> Describe for Option<T> {
    #[inline(never)]
    fn describe(&self) -> usize {
        black_box(self.as_ref().map_or(0, |t| t.describe()))
    }
}

impl Named<&str> for Pair<u8, u16> {
    #[inline(never)]
    fn named(&self, t: &str) -> usize {
        black_box(t.len() + self.a as usize + self.b as usize)
    }
}

impl<T, U> Named<(T, U)> for Wrapper<Vec<T>> {
    #[inline(never)]
    fn named(&self, _t: (T, U)) -> usize {
        black_box(self.0.len())
    }
}

// ---- generic functions ---------------------------------------------------

#[inline(never)]
pub fn identity<T>(t: T) -> T {
    black_box(t)
}

#[inline(never)]
pub fn many_params<A: Debug, B: Debug, C: Debug, D: Debug, E: Debug, F: Debug>(
    a: A,
    b: B,
    c: C,
    d: D,
    e: E,
    f: F,
) -> usize {
    black_box(format!("{:?}{:?}{:?}{:?}{:?}{:?}", a, b, c, d, e, f).len())
}

#[inline(never)]
pub fn nested<T: Debug>(
    x: Vec<Option<Result<HashMap<String, Vec<(u8, T)>>, Box<BTreeMap<u16, [T; 2]>>>>>,
) -> usize {
    black_box(x.len())
}

#[inline(never)]
pub fn with_slice<T: Clone>(x: &[T]) -> Vec<T> {
    black_box(x.to_vec())
}

#[inline(never)]
pub fn with_array<T: Copy, const N: usize>(x: [T; N]) -> [T; N] {
    black_box(x)
}

// ---- const generics ------------------------------------------------------

macro_rules! const_fns {
    ($($name:ident: $t:ty),* $(,)?) => {
        $(
            #[inline(never)]
            pub fn $name<const V: $t>() -> $t {
                black_box(V)
            }
        )*
    };
}

const_fns! {
    const_u8: u8, const_u16: u16, const_u32: u32, const_u64: u64, const_u128: u128,
    const_usize: usize, const_i8: i8, const_i16: i16, const_i32: i32, const_i64: i64,
    const_i128: i128, const_isize: isize, const_bool: bool, const_char: char,
}

pub struct Tagged<T, const B: bool, const C: char, const N: i16>(pub T);

impl<T: Copy, const B: bool, const C: char, const N: i16> Tagged<T, B, C, N> {
    #[inline(never)]
    pub fn tag(&self) -> (bool, char, i16) {
        black_box((B, C, N))
    }
}

#[inline(never)]
fn u8_double(x: u8) -> u8 {
    x.wrapping_mul(2)
}

pub fn main() {
    let w = Wrapper(5u8);
    black_box(w.get());
    black_box(Wrapper(1u32).map(|x| x as u64 + 1).0);
    black_box(Wrapper("abc").str_len());
    black_box(Pair { a: 1u8, b: String::from("x") }.swap());
    black_box(Pair { a: 1i32, b: [2i32, 3] }.first());
    black_box(Arr::<4>::four());
    black_box(Arr::<4>.len() + Arr::<0>.len() + Arr::<{ usize::MAX }>.len());
    black_box(Lifetimed(&vec![1u8]).show());
    black_box(Many::<u8, u16, u32, u64, u128, (char, bool)>::sizes());
    black_box(Many::<Vec<u8>, Option<String>, [u8; 7], &str, *const u8, fn()>::sizes());
    black_box(outer::inner::Deep::<u8, 7>(1).k());
    black_box(outer::inner::Deep::<(i8, u8), { u32::MAX }>((1, 2)).k());

    black_box(5u8.describe());
    black_box("hi".describe());
    black_box((&5u8).describe());
    black_box((&&"hey").describe());
    let mut m = 3u8;
    black_box((&mut m).describe());
    black_box([1u8, 2, 3][..].describe());
    black_box([1u8, 2, 3, 4].describe());
    black_box(7u32.named([1u8, 2, 3]));
    black_box(7u32.named([(1u8, 2u8); 2]));
    black_box((1u8, 2u8).describe());
    black_box((1u8, (2u8, [3u8, 4, 5, 6])).describe());
    black_box((1u8, -3i64, 'z').describe());
    black_box(().describe());
    black_box((&m as *const u8).describe());
    black_box((&mut m as *mut u8).describe());
    black_box((&"s" as *const &str).describe());
    black_box((u8_double as fn(u8) -> u8).describe());
    black_box(Wrapper(Wrapper(Some(2u8))).describe());
    black_box(Wrapper((1u8, ())).describe_twice());
    black_box(Some(4u8).describe_twice());
    black_box(Pair { a: 1u8, b: 2u16 }.named("abc"));
    black_box(Wrapper(vec![1i32]).named((1i32, "x")));

    black_box(identity(1u8));
    black_box(identity(-1i128));
    black_box(identity((1u8, 2.0f32, 3.0f64, 'c', true, ())));
    black_box(identity([0u16; 3]));
    black_box(identity(&[1u64, 2][..]));
    black_box(identity("s"));
    black_box(identity(Box::new([1i16; 2]) as Box<[i16]>));
    black_box(identity(PhantomData::<(isize, usize)>));
    black_box(many_params(1u8, 2i16, "three", 4.0f64, ('5', false), vec![Some(6u32)]));
    black_box(nested::<u8>(vec![None]));
    black_box(nested::<String>(vec![Some(Ok(HashMap::new()))]));
    black_box(with_slice(&[String::new()]));
    black_box(with_array([1u8; 5]));
    black_box(with_array([[0i8; 2]; 3]));

    black_box(const_u8::<0>() as u128 + const_u8::<255>() as u128);
    black_box(const_u16::<65535>());
    black_box(const_u32::<0xdead_beef>());
    black_box(const_u64::<{ u64::MAX }>());
    black_box(const_u128::<{ u128::MAX }>());
    black_box(const_u128::<0>());
    black_box(const_usize::<42>());
    black_box(const_i8::<-128>());
    black_box(const_i8::<-1>());
    black_box(const_i8::<127>());
    black_box(const_i16::<-300>());
    black_box(const_i32::<-2147483648>());
    black_box(const_i64::<{ i64::MIN }>());
    black_box(const_i128::<{ i128::MIN }>());
    black_box(const_i128::<{ i128::MAX }>());
    black_box(const_isize::<-5>());
    black_box(const_isize::<0>());
    black_box(const_bool::<true>());
    black_box(const_bool::<false>());
    black_box(const_char::<'a'>());
    black_box(const_char::<'ü'>());
    black_box(const_char::<'\n'>());
    black_box(const_char::<'\''>());
    black_box(const_char::<'"'>());
    black_box(const_char::<'\\'>());
    black_box(const_char::<'\0'>());
    black_box(const_char::<'中'>());
    black_box(const_char::<'\u{1F600}'>());
    black_box(const_char::<'\u{7f}'>());
    black_box(Tagged::<u8, true, 'ß', -7>(1).tag());
    black_box(Tagged::<&str, false, ' ', 32767>("t").tag());
}
